/*
 * Echoes a run's prompt back as a stream of events without calling a model. Execute emits the
 * start event, gets the prompt from extractPrompt, puts "echo: " before it, cuts the result with
 * splitWords and sends one delta per word, pausing after each. A final event carries the word
 * counts. The first sink error ends the run and is returned unchanged. Progress lives in locals,
 * so runs share nothing here but the logger.
 */
#include "apps/node/internal/adapters/mock/mock.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "packages/base/text.h"

namespace vumo::adapters::mock {
namespace {

runtime::RuntimeEvent newEvent(const std::string& run_id, const char* type) {
  return {.run_id = run_id, .type = type, .timestamp = std::chrono::system_clock::now()};
}

}  // namespace

Mock::Mock(observability::LoggerPtr logger)
    : logger_(logger ? std::move(logger) : observability::NopLogger()) {}

Result<runtime::Capabilities> Mock::Capabilities(const Context&) {
  return runtime::Capabilities{.adapter_name = "mock",
                               .instance_key = "",
                               .targets = {"mock-echo", "mock-stream"},
                               .max_concurrency = kMaxConcurrency};
}

Error Mock::Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                    runtime::EventSink& sink) {
  logger_->Info("mock adapter executing", {{"run_id", spec.run_id}});
  if (Error err = sink.Emit(ctx, newEvent(spec.run_id, runtime::kEventStart)); err) return err;

  const std::string prompt = extractPrompt(spec.input);
  const std::string text = "echo: " + prompt;
  int64_t deltas = 0;
  // The words are views into text, so text has to stay a named local that outlives the loop.
  for (std::string_view word : splitWords(text)) {
    if (ctx.Done()) return ctx.Err();
    runtime::RuntimeEvent ev = newEvent(spec.run_id, runtime::kEventDelta);
    ev.delta.reserve(word.size() + 1);
    ev.delta.append(word).push_back(' ');
    if (Error err = sink.Emit(ctx, ev); err) return err;
    ++deltas;
    // Only the check before the next delta looks at cancellation, so a cancel during
    // the last pause still lets "complete" go out.
    ctx.WaitFor(kDeltaPause);
  }

  runtime::RuntimeEvent done = newEvent(spec.run_id, runtime::kEventComplete);
  done.message = "mock execution complete";
  // Input counts the prompt alone, while output also counts the "echo:" delta: "hello world" gives
  // 2 and 3.
  done.usage = runtime::UsageStats{.input_tokens = static_cast<int64_t>(WordCount(prompt)),
                                   .output_tokens = deltas};
  return sink.Emit(ctx, done);
}

std::string extractPrompt(const std::optional<runtime::ValueMap>& input) {
  if (!input || input->is_null() || input->empty()) return "";
  if (!input->is_object()) return FormatValue(*input);
  if (auto it = input->find("prompt"); it != input->end() && it->is_string()) {
    return it->get<std::string>();
  }
  // A "messages" key that is present but null is still rendered, as "<nil>"; only a missing key
  // falls through to the whole input.
  if (auto it = input->find("messages"); it != input->end()) return FormatValue(*it);
  return FormatValue(*input);
}

std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> words;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  constexpr size_t kNoWord = std::string_view::npos;
  size_t word_start = kNoWord;
  size_t i = 0;
  while (i < s.size()) {
    // One character at a time, so the decoder's 32-bit offsets never limit the text.
    const int32_t avail = static_cast<int32_t>(std::min<size_t>(U8_MAX_LENGTH, s.size() - i));
    int32_t width = 0;
    UChar32 c;
    // width comes back as the bytes consumed, at least one even for an invalid sequence, so the
    // loop moves forward on any input.
    U8_NEXT(bytes + i, width, avail, c);
    // An invalid sequence (c < 0) is not white space, so it stays inside its word.
    const bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && word_start != kNoWord) {
      words.push_back(s.substr(word_start, i - word_start));
      word_start = kNoWord;
    } else if (!space && word_start == kNoWord) {
      word_start = i;
    }
    i += static_cast<size_t>(width);
  }
  // Text that does not end in white space leaves its last word open, so it is closed here.
  if (word_start != kNoWord) words.push_back(s.substr(word_start));
  return words;
}

}  // namespace vumo::adapters::mock
