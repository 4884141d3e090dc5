// Ollama: chat runs on a local Ollama server over its HTTP API. A run posts the
// conversation to "/api/chat" with streaming on and turns the server's stream of JSON
// values into "delta" and "reasoning_delta" events, ending with "complete" (token usage
// from the final value, or word counts) or "error". The targets are the installed models
// ("/api/tags"). The "ollama_api" node command passes a request through to the server's
// "/api/" endpoints and returns the raw answer.
//
// Stateless between runs: safe for any number of concurrent runs and commands.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/runtime/adapter.h"
#include "packages/config/adapter_conf.h"
#include "packages/observability/logger.h"

namespace vumo::adapters::ollama {

inline constexpr char kDefaultBaseURL[] = "http://127.0.0.1:11434";
inline constexpr int64_t kMaxConcurrency = 4;
// Limits on what a server's answer may make the node hold.
inline constexpr size_t kErrorBodyLimit = 4096;            // a non-2xx body in an event
inline constexpr size_t kPassthroughBodyLimit = 16 << 20;  // a pass-through answer
inline constexpr size_t kMaxChunkBytes = 16 << 20;         // one value of the chat stream

class Ollama final : public runtime::Adapter, public runtime::CommandHandler {
 public:
  // The base URL without trailing "/", or the local server's standard address when
  // that leaves nothing; the instance name, or "ollama" when empty.
  Ollama(const config::OllamaConf& cfg, observability::LoggerPtr logger,
         std::string instanceName = "");

  // Never fails: the installed models as targets (none when the server does not answer
  // within 2 s), 4 concurrent runs.
  Result<runtime::Capabilities> Capabilities(const Context& ctx) override;

  // One streamed chat. Fails before "start" without an event when there is no model or
  // no usable message; after "start" every failure ends with an "error" event.
  // Cancelling `ctx` aborts the request and the stream at once.
  Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                runtime::EventSink& sink) override;

  // "ollama_api": metadata "ollama_method" (GET, POST or DELETE; GET when empty),
  // "ollama_path" (under "/api/", with an optional query; paths that could leave "/api/"
  // are refused) and "ollama_body". Any HTTP status is an answer: "status_code",
  // "content_type" and "body" (at most 16 MiB) in the result.
  Result<runtime::CommandResponse> HandleCommand(const Context& ctx,
                                                 const runtime::CommandRequest& req) override;

  std::string Name() const override { return "ollama"; }

  const std::string& baseURL() const { return baseURL_; }
  int64_t contextSize() const { return contextSize_; }
  const std::string& instanceName() const { return instanceName_; }

 private:
  std::vector<std::string> fetchTargets();

  std::string instanceName_;
  std::string baseURL_;
  int64_t contextSize_;
  observability::LoggerPtr logger_;
};

// The messages of a chat request, each an object with the keys in the server's order
// ("role", "content", then "thinking", "images", "tool_calls", "tool_name" when set).
nlohmann::ordered_json ollamaMessagesFromInput(const runtime::ValueMap& input);
// The request's "options": the input's "options" object with "num_ctx" set to
// `contextSize` when that is above 0; null when the result is empty.
nlohmann::ordered_json ollamaOptionsFromInput(const runtime::ValueMap& input, int64_t contextSize);
// The words of every message's content.
int64_t countMessageWords(const nlohmann::ordered_json& messages);

// Whether a pass-through path stays under "/api/": no fragment, backslash or control
// character, and no "." or ".." segment (plain or percent-encoded) leading out of it.
bool passthroughPathAllowed(std::string_view path);

}  // namespace vumo::adapters::ollama
