// Mock: an adapter that needs no model and no external program. It echoes the run's
// prompt back as word-sized text deltas with a short pause between them and completes
// with word counts as token usage, so the whole path from the edge through the run
// dispatcher to the event stream can be exercised without a real backend.
//
// Stateless between runs: safe for any number of concurrent runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/runtime/adapter.h"
#include "packages/observability/logger.h"

namespace vumo::adapters::mock {

// The pause after each delta; it holds up only the run that emitted the delta.
inline constexpr std::chrono::milliseconds kDeltaPause{30};
inline constexpr int64_t kMaxConcurrency = 16;

class Mock final : public runtime::Adapter {
 public:
  explicit Mock(observability::LoggerPtr logger);

  // Never fails: targets "mock-echo" and "mock-stream", 16 concurrent runs.
  Result<runtime::Capabilities> Capabilities(const Context& ctx) override;

  // Emits "start", one "delta" per word of "echo: <prompt>" (each followed by one space),
  // then "complete" with the prompt's word count as input tokens and the number of deltas
  // as output tokens. Cancellation is checked before each delta and ends the run with the
  // context's error and no further event; a sink error ends the run with that error.
  Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                runtime::EventSink& sink) override;

  std::string Name() const override { return "mock"; }

 private:
  observability::LoggerPtr logger_;
};

// The text a run echoes: "prompt" when it holds text; otherwise the plain rendering of
// "messages" when present, else of the whole input. No input (absent or empty) is "".
std::string extractPrompt(const std::optional<runtime::ValueMap>& input);

// The words of `s` separated by runs of Unicode white space; never an empty word.
std::vector<std::string_view> splitWords(std::string_view s);

}  // namespace vumo::adapters::mock
