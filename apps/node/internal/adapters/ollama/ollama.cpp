/*
 * Runs chats against an Ollama server and turns its streamed answer into run events. Execute
 * builds the request from the run's input with the ollama...FromInput helpers, posts it, and feeds
 * the body through JsonStreamReader and decodeChunk, sending text on as it arrives until a chunk
 * says done. HandleCommand is a separate route that forwards one API request, once
 * passthroughPathAllowed accepts its path, and returns the raw answer. Capabilities asks the
 * server for its models on each call. The members are set in the constructor and only read in the
 * code here.
 */
#include "apps/node/internal/adapters/ollama/ollama.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <utility>

#include "apps/node/internal/adapters/httpclient/http_client.h"
#include "apps/node/internal/adapters/httpclient/run_events.h"
#include "apps/node/internal/adapters/ollama/json_stream.h"
#include "packages/base/text.h"

namespace vumo::adapters::ollama {
namespace {

using namespace std::chrono_literals;
using httpclient::emitError;
using httpclient::joinURL;
using httpclient::joinURLRequestURI;
using httpclient::newEvent;
using httpclient::readLimited;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kTargetsTimeout = 2s;

// A null result means the key is absent or obj is not an object. A key holding JSON null gives a
// valid pointer, so callers test is_null() themselves. The pointer refers into obj and must not
// outlive it.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The lenient reader, for run input and the model list: a missing key and a value that is not text
// both read as "". Stream chunks go through readText instead, which reports a wrong type.
std::string textAt(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Whole numbers as integers, so counts and sizes go out as 2048 rather than 2048.0: every
// number of a run's input arrives as a double.
ordered_json wireValue(const json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Below 2^53 a double holds every whole number exactly, so the cast loses nothing: 2048.0 goes
    // out as 2048. Fractions such as 0.7 and larger values stay doubles.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
      return static_cast<int64_t>(d);
    }
    return d;
  }
  if (v.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [k, e] : v.items()) out[k] = wireValue(e);
    return out;
  }
  if (v.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& e : v) out.push_back(wireValue(e));
    return out;
  }
  return ordered_json(v);
}

// One value of the chat stream, with the keys the adapter reads.
struct chatChunk {
  std::string content;
  std::string thinking;
  bool done = false;
  int64_t promptEvalCount = 0;
  int64_t evalCount = 0;
  std::string error;
};

Error wrongType(const char* key, const char* want, const json& got) {
  return Errorf("cannot decode {} of a chat chunk: want {}, got {}", Quote(key), want,
                got.type_name());
}

// An absent or null key leaves out as it was, so the chunk keeps its default; any other type but a
// string is an error that ends the run.
Error readText(const json& obj, const char* key, std::string& out) {
  const json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return wrongType(key, "a string", *v);
  out = v->get<std::string>();
  return {};
}

Error readCount(const json& obj, const char* key, int64_t& out) {
  const json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return {};
  }
  // Accepts a count written as a float when it is whole: 12.0 reads as 12, while 12.5 is an error.
  // The bound lies just under the largest int64_t, about 9.22e18, because casting a double beyond
  // that range is undefined.
  if (v->is_number_float() && v->get<double>() == std::trunc(v->get<double>()) &&
      std::fabs(v->get<double>()) < 9.2e18) {
    out = static_cast<int64_t>(v->get<double>());
    return {};
  }
  return wrongType(key, "an integer", *v);
}

Result<chatChunk> decodeChunk(const json& v) {
  chatChunk c;
  // A bare null decodes to an empty chunk: it emits nothing and the stream goes on.
  if (v.is_null()) return c;
  if (!v.is_object()) return Errorf("cannot decode {} into a chat chunk", v.type_name());
  if (const json* msg = member(v, "message"); msg != nullptr && !msg->is_null()) {
    if (!msg->is_object()) return wrongType("message", "an object", *msg);
    if (Error err = readText(*msg, "content", c.content)) return err;
    if (Error err = readText(*msg, "thinking", c.thinking)) return err;
  }
  if (const json* done = member(v, "done"); done != nullptr && !done->is_null()) {
    if (!done->is_boolean()) return wrongType("done", "a boolean", *done);
    c.done = done->get<bool>();
  }
  if (Error err = readCount(v, "prompt_eval_count", c.promptEvalCount)) return err;
  if (Error err = readCount(v, "eval_count", c.evalCount)) return err;
  if (Error err = readText(v, "error", c.error)) return err;
  return c;
}

// The decoded path of a pass-through request with its dot segments applied, or none
// when it would climb above the root.
std::optional<std::string> resolvedPath(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  // Escapes are decoded before the path is split, so "%2e%2e" acts as ".." and "%2f" as a
  // separator. This happens once: "%252e" becomes the plain text "%2e". A percent sign without two
  // hex digits after it is kept as it is.
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2])));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  // These are views into decoded, which must not change from here on.
  std::vector<std::string_view> segments;
  std::string_view rest = decoded;
  bool trailing = false;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Remembers whether the result needs a closing slash. A path that ends in a slash or a dot
    // segment keeps one, so "/api/x/.." resolves to "/api/" and not "/api".
    trailing = slash != std::string_view::npos && rest.empty();
    if (seg.empty() || seg == ".") {
      if (seg == "." && rest.empty()) trailing = true;
      continue;
    }
    if (seg == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
      if (rest.empty()) trailing = true;
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : segments) out.append("/").append(seg);
  if (trailing || out.empty()) out.push_back('/');
  // Checked on the decoded text, since an escaped control character such as "%0a" is only visible
  // after decoding.
  for (char c : decoded) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  return out;
}

}  // namespace

// Trailing slashes are removed from the base URL before the default is considered, so a setting
// made up of slashes alone also ends up with the default. An empty instance name becomes "ollama",
// which Capabilities reports as the instance key.
Ollama::Ollama(const config::OllamaConf& cfg, observability::LoggerPtr logger,
               std::string instanceName)
    : instanceName_(instanceName.empty() ? "ollama" : std::move(instanceName)),
      baseURL_(cfg.BaseURL),
      contextSize_(cfg.ContextSize),
      logger_(logger ? std::move(logger) : observability::NopLogger()) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  if (baseURL_.empty()) baseURL_ = kDefaultBaseURL;
}

// Makes a request to the server on each call. An unreachable server, a failed status or an
// unreadable answer gives an empty target list, not an error.
Result<runtime::Capabilities> Ollama::Capabilities(const Context&) {
  return runtime::Capabilities{.adapter_name = "ollama",
                               .instance_key = instanceName_,
                               .targets = fetchTargets(),
                               .max_concurrency = kMaxConcurrency};
}

std::vector<std::string> Ollama::fetchTargets() {
  // Its own limit, whoever asks: a server that hangs must not hold up admission.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTargetsTimeout);
  std::vector<std::string> names;
  auto resp = httpclient::Do(ctx, {.url = joinURL(baseURL_, "/api/tags")});
  if (resp.ok() && (*resp)->StatusCode() / 100 == 2) {
    std::string body = readLimited(**resp, kPassthroughBodyLimit);
    try {
      json tags = json::parse(ToValidUTF8(body));
      const json* models = member(tags, "models");
      if (models != nullptr && models->is_array()) {
        for (const json& m : *models) {
          std::string name = textAt(m, "name");
          if (!name.empty()) names.push_back(std::move(name));
        }
      }
    } catch (const std::exception&) {
      names.clear();
    }
  }
  cancel();
  return names;
}

// Missing input is reported before the start event, so such a run emits nothing. A failed request,
// status or stream is sent as an error event and also returned. When the sink refuses an event,
// its error is returned and nothing more is sent.
Error Ollama::Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                      runtime::EventSink& sink) {
  const runtime::ValueMap& input = runtime::MapOrEmpty(spec.input);
  // 1. The model and the messages.
  std::string model(TrimSpace(spec.target));
  // The run's target wins; the input's "model" is read only when the target is blank.
  if (model.empty()) model = textAt(input, "model");
  if (model.empty()) return Error::New("ollama adapter: target/model is required");
  ordered_json messages = ollamaMessagesFromInput(input);
  if (messages.empty()) return Error::New("ollama adapter: prompt/messages are required");

  // 2. Start.
  if (Error err = sink.Emit(ctx, newEvent(spec.run_id, runtime::kEventStart))) return err;

  // 3. The request body, keys in the server's order.
  ordered_json request = ordered_json::object();
  request["model"] = model;
  request["messages"] = messages;
  request["stream"] = true;
  ordered_json options = ollamaOptionsFromInput(input, contextSize_);
  if (!options.is_null()) request["options"] = std::move(options);
  // These keys are passed on under the same name, without checking their shape; absent and null
  // ones are left out of the request.
  for (const char* key : {"format", "keep_alive", "think", "tools"}) {
    const json* v = member(input, key);
    if (v != nullptr && !v->is_null()) request[key] = wireValue(*v);
  }
  std::string body;
  try {
    // The replace handler writes U+FFFD for invalid UTF-8 in the input, where the default handler
    // would throw.
    body = request.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Wrap(Error::New(e.what()), "ollama adapter: marshal request");
  }

  // 4-6. Send it, bound to the run.
  httpclient::Request req{.method = "POST",
                          .url = joinURL(baseURL_, "/api/chat"),
                          .headers = {{"Content-Type", "application/json"}},
                          .body = std::move(body)};
  logger_->Info("ollama adapter executing", {{"run_id", spec.run_id},
                                             {"target", model},
                                             {"base_url", baseURL_},
                                             {"context_size", contextSize_}});
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) {
    emitError(ctx, sink, spec.run_id, "ollama request failed: " + resp.error().message());
    return Wrap(resp.error(), "ollama adapter: request");
  }

  // 7. A failed status, with what the server said about it.
  httpclient::Response& r = **resp;
  if (r.StatusCode() / 100 != 2) {
    std::string text = readLimited(r, kErrorBodyLimit);
    // With an empty body the status line is repeated as the text, so the message does not end in a
    // bare colon.
    emitError(ctx, sink, spec.run_id,
              fmt::format("ollama returned {}: {}", r.Status(), text.empty() ? r.Status() : text));
    return Errorf("ollama adapter: non-2xx response: {}", r.Status());
  }

  // 8. The stream of chunks.
  JsonStreamReader stream(r, kMaxChunkBytes);
  int64_t outputWords = 0;
  chatChunk last;
  while (true) {
    Result<json> value = stream.Next();
    // The end of the body between two values is normal for the reader but a failure here, because
    // a finished answer leaves the loop through done. A body that ends inside a value is a
    // different error and falls to the decode branch below.
    if (!value.ok() && value.error().Is(ErrEOF())) {
      emitError(ctx, sink, spec.run_id, "ollama stream ended without done=true");
      return Error::New("ollama adapter: stream ended without done=true");
    }
    // Read errors, malformed JSON and chunks of the wrong shape are joined into one result, so
    // they share a single failure path.
    Result<chatChunk> chunk = value.ok() ? decodeChunk(*value) : Result<chatChunk>(value.error());
    if (!chunk.ok()) {
      emitError(ctx, sink, spec.run_id, "ollama stream decode failed: " + chunk.error().message());
      return Wrap(chunk.error(), "ollama adapter: decode stream");
    }
    // Tested before the text, so nothing else from a chunk that reports an error is emitted.
    if (!chunk->error.empty()) {
      emitError(ctx, sink, spec.run_id, chunk->error);
      return Error::New("ollama adapter: " + ToValidUTF8(chunk->error));
    }
    // When one chunk has both kinds of text, the reasoning goes out first. It does not add to
    // outputWords.
    if (!chunk->thinking.empty()) {
      runtime::RuntimeEvent ev = newEvent(spec.run_id, runtime::kEventReasoningDelta);
      ev.delta = std::move(chunk->thinking);
      if (Error err = sink.Emit(ctx, ev)) return err;
    }
    if (!chunk->content.empty()) {
      // Counted before the text is moved into the event. Each chunk is counted by itself, so a
      // word split as "hel" and "lo" counts twice; the sum is an estimate for when the server
      // gives no count.
      outputWords += static_cast<int64_t>(WordCount(chunk->content));
      runtime::RuntimeEvent ev = newEvent(spec.run_id, runtime::kEventDelta);
      ev.delta = std::move(chunk->content);
      if (Error err = sink.Emit(ctx, ev)) return err;
    }
    if (chunk->done) {
      // The texts may have been moved out already; only the counts of last are read after this.
      // Whatever follows the done chunk in the body is not read.
      last = std::move(*chunk);
      break;
    }
  }

  // 9-10. Usage and the end.
  runtime::RuntimeEvent done = newEvent(spec.run_id, runtime::kEventComplete);
  done.message = "ollama chat complete";
  // The server's own counts are preferred. A missing count reads as 0 and falls back to words:
  // those in the messages sent for the input, and outputWords for the output.
  done.usage =
      runtime::UsageStats{.input_tokens = last.promptEvalCount != 0 ? last.promptEvalCount
                                                                    : countMessageWords(messages),
                          .output_tokens = last.evalCount > 0 ? last.evalCount : outputWords};
  return sink.Emit(ctx, done);
}

// Forwards one request described by the command's metadata. The type, method and path are checked
// before anything is sent. An answer with a failed status is not an error here: the caller finds
// it in "status_code" with the body beside it. Only a request that gets no answer returns an
// error.
Result<runtime::CommandResponse> Ollama::HandleCommand(const Context& ctx,
                                                       const runtime::CommandRequest& req) {
  if (req.type != runtime::kCommandOllamaAPI) {
    return Errorf("ollama adapter: unsupported command {}", Quote(req.type));
  }
  auto meta = [&req](const char* key) {
    auto it = req.metadata.find(key);
    return it == req.metadata.end() ? std::string() : it->second;
  };
  std::string method(TrimSpace(meta("ollama_method")));
  // The lambda takes an unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (method.empty()) method = "GET";
  if (method != "GET" && method != "POST" && method != "DELETE") {
    return Errorf("ollama adapter: unsupported method {}", Quote(method));
  }
  const std::string path(TrimSpace(meta("ollama_path")));
  if (!passthroughPathAllowed(path)) {
    return Errorf("ollama adapter: unsupported path {}", Quote(path));
  }

  // The check only judges the path; what is joined to the base URL is the trimmed text as given,
  // query included, not the resolved form.
  httpclient::Request httpReq{.method = method, .url = joinURLRequestURI(baseURL_, path)};
  const std::string body = meta("ollama_body");
  // The body is sent unchanged with whichever method was chosen, and is labelled as JSON without
  // being parsed.
  if (!body.empty()) {
    httpReq.headers.emplace_back("Content-Type", "application/json");
    httpReq.body = body;
  }
  auto resp = httpclient::Do(ctx, httpReq);
  if (!resp.ok()) return Wrap(resp.error(), "ollama adapter: passthrough request");

  runtime::CommandResponse out{.request_id = req.request_id,
                               .type = req.type,
                               .adapter = req.adapter,
                               .target = req.target,
                               .session_id = req.session_id};
  out.result["status_code"] = std::to_string((*resp)->StatusCode());
  out.result["content_type"] = ToValidUTF8((*resp)->Header("Content-Type"));
  out.result["body"] = ToValidUTF8(readLimited(**resp, kPassthroughBodyLimit));
  return out;
}

// Builds the message list in the server's form, copying known keys and dropping others. Images and
// tool calls are taken only as arrays with something in them. The result may be an empty array,
// which Execute treats as missing input.
ordered_json ollamaMessagesFromInput(const runtime::ValueMap& input) {
  ordered_json messages = ordered_json::array();
  if (const json* list = member(input, "messages"); list != nullptr && list->is_array()) {
    for (const json& m : *list) {
      if (!m.is_object()) continue;
      std::string role(TrimSpace(textAt(m, "role")));
      std::string content(TrimSpace(textAt(m, "content")));
      std::string thinking = textAt(m, "thinking");
      // A message needs a role and either content or thinking; others are skipped without an
      // error. One with thinking alone is kept and goes out with "content" set to "".
      if (role.empty() || (content.empty() && thinking.empty())) continue;
      ordered_json msg = ordered_json::object();
      msg["role"] = role;
      msg["content"] = content;
      if (!thinking.empty()) msg["thinking"] = thinking;
      const json* images = member(m, "images");
      if (images != nullptr && images->is_array() && !images->empty()) {
        msg["images"] = wireValue(*images);
      }
      const json* calls = member(m, "tool_calls");
      if (calls != nullptr && calls->is_array() && !calls->empty()) {
        msg["tool_calls"] = wireValue(*calls);
      }
      std::string toolName = textAt(m, "tool_name");
      if (!toolName.empty()) msg["tool_name"] = toolName;
      messages.push_back(std::move(msg));
    }
  }
  // The prompt is a fallback for when no message survived the loop; next to even one usable
  // message it is ignored.
  if (!messages.empty()) return messages;
  std::string prompt(TrimSpace(textAt(input, "prompt")));
  if (!prompt.empty()) messages.push_back(ordered_json{{"role", "user"}, {"content", prompt}});
  return messages;
}

// A positive contextSize overrides the run's own "num_ctx": with 4096 configured, an input asking
// for 2048 is sent 4096, and with 0 it keeps 2048. When there is nothing to set the result is
// null, not an empty object, which tells Execute to leave the key out.
ordered_json ollamaOptionsFromInput(const runtime::ValueMap& input, int64_t contextSize) {
  ordered_json options = ordered_json::object();
  if (const json* given = member(input, "options"); given != nullptr && given->is_object()) {
    options = wireValue(*given);
  }
  if (contextSize > 0) options["num_ctx"] = contextSize;
  return options.empty() ? ordered_json() : options;
}

// Stands in for a token count the server did not give. Only "content" is counted, so thinking,
// images and tool calls add nothing.
int64_t countMessageWords(const ordered_json& messages) {
  int64_t words = 0;
  for (const auto& m : messages) {
    auto it = m.find("content");
    if (it != m.end() && it->is_string()) {
      words += static_cast<int64_t>(WordCount(it->get<std::string>()));
    }
  }
  return words;
}

// The prefix is tested twice, on the text as given and on its resolved form. "/api/../x" passes
// the first test but resolves to "/x" and is refused, while "/api/a/../tags" resolves to
// "/api/tags" and is allowed.
bool passthroughPathAllowed(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return false;
  // Covers the whole text including the query, which the resolving step below does not see.
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '\\' || c == '#') return false;
  }
  std::string_view pathOnly = path.substr(0, path.find('?'));
  std::optional<std::string> resolved = resolvedPath(pathOnly);
  return resolved && resolved->substr(0, kPrefix.size()) == kPrefix;
}

}  // namespace vumo::adapters::ollama
