// Vllm: chat runs on a vLLM server through its OpenAI-compatible HTTP API. A run posts
// the conversation to "/v1/chat/completions" with streaming on, reads the server-sent
// events line by line, turns each content delta into a "delta" event and ends with
// "complete" (an output word count) at "[DONE]", or with "error". The targets are the
// server's models ("/v1/models").
//
// Stateless between runs: safe for any number of concurrent runs.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/node/internal/runtime/adapter.h"
#include "packages/config/adapter_conf.h"
#include "packages/observability/logger.h"

namespace vumo::adapters::vllm {

inline constexpr int64_t kMaxConcurrency = 8;
inline constexpr size_t kMaxLineBytes = 64 * 1024;  // one line of the event stream
inline constexpr size_t kErrorBodyLimit = 4096;     // a non-2xx body in an event
inline constexpr size_t kModelsBodyLimit = 16 << 20;

class Vllm final : public runtime::Adapter {
 public:
  // The endpoint without trailing "/" (it may be empty: every run then fails); the
  // instance name, or "vllm" when empty.
  Vllm(const config::VllmConf& cfg, observability::LoggerPtr logger, std::string instanceName = "");

  // Never fails: the server's models as targets (none without an endpoint, or when the
  // server does not answer within 2 s), 8 concurrent runs.
  Result<runtime::Capabilities> Capabilities(const Context& ctx) override;

  // One streamed chat. Fails before "start" without an event when there is no endpoint,
  // model or usable message; after "start" every failure ends with an "error" event.
  // Cancelling `ctx` aborts the request and the stream at once.
  Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                runtime::EventSink& sink) override;

  std::string Name() const override { return "vllm"; }

  const std::string& endpoint() const { return endpoint_; }
  const std::string& instanceName() const { return instanceName_; }

 private:
  std::vector<std::string> fetchTargets();

  std::string instanceName_;
  std::string endpoint_;
  observability::LoggerPtr logger_;
};

// The chat messages: {"role", "content"} objects whose trimmed role and content are both
// non-empty, else one user message with the trimmed prompt, else none.
nlohmann::ordered_json messagesFromInput(const runtime::ValueMap& input);

}  // namespace vumo::adapters::vllm
