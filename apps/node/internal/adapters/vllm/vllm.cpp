/*
 * Turns a run into one streaming HTTP request and the lines of the answer into events for the
 * sink. Execute checks the endpoint, model and messages before it emits anything, then sends the
 * start event, posts the request and reads lines until the end marker, a failure or a sink that
 * refuses an event. JSON from outside is read leniently: a missing or mistyped field counts as
 * empty or gets its line skipped. Listing the models is a separate request with its own time
 * limit, and a failure there only leaves the list empty. Runs share just the members set in the
 * constructor.
 */
#include "apps/node/internal/adapters/vllm/vllm.h"

#include <chrono>
#include <utility>

#include "apps/node/internal/adapters/httpclient/http_client.h"
#include "apps/node/internal/adapters/httpclient/run_events.h"
#include "packages/base/text.h"

namespace vumo::adapters::vllm {
namespace {

using namespace std::chrono_literals;
using httpclient::emitError;
using httpclient::joinURL;
using httpclient::newEvent;
using httpclient::readLimited;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr auto kTargetsTimeout = 2s;
constexpr std::string_view kDataPrefix = "data: ";  // exactly one space

// Absent key, non-string value and non-object `obj` all give "", so callers need a single
// emptiness check. A role of 3.0, for one, reads as empty.
std::string textAt(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first choice's delta content of a data line; none when the payload does not
// decode as a chunk (such lines are skipped).
std::optional<std::string> deltaContent(std::string_view payload) {
  // Parsing without exceptions marks bad input as discarded, and an empty payload is bad input
  // too. Below, a missing or null field at any level gives an empty string, while a value of the
  // wrong type gives none.
  json chunk = json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (chunk.is_discarded() || (!chunk.is_object() && !chunk.is_null())) return std::nullopt;
  if (chunk.is_null()) return std::string();
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || choices->is_null()) return std::string();
  if (!choices->is_array()) return std::nullopt;
  if (choices->empty()) return std::string();
  const json& first = (*choices)[0];
  if (first.is_null()) return std::string();
  if (!first.is_object()) return std::nullopt;
  auto delta = first.find("delta");
  if (delta == first.end() || delta->is_null()) return std::string();
  if (!delta->is_object()) return std::nullopt;
  auto content = delta->find("content");
  if (content == delta->end() || content->is_null()) return std::string();
  if (!content->is_string()) return std::nullopt;
  return content->get<std::string>();
}

}  // namespace

// Trailing slashes are removed one by one, so "///" ends up empty and counts as having no
// endpoint.
Vllm::Vllm(const config::VllmConf& cfg, observability::LoggerPtr logger, std::string instanceName)
    : instanceName_(instanceName.empty() ? "vllm" : std::move(instanceName)),
      endpoint_(cfg.Endpoint),
      logger_(logger ? std::move(logger) : observability::NopLogger()) {
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
}

Result<runtime::Capabilities> Vllm::Capabilities(const Context&) {
  return runtime::Capabilities{.adapter_name = "vllm",
                               .instance_key = instanceName_,
                               .targets = fetchTargets(),
                               .max_concurrency = kMaxConcurrency};
}

// Failures are not reported: no endpoint, no answer, a status outside 2xx or an unexpected body
// each return an empty list. Entries without a non-empty string "id" are left out.
std::vector<std::string> Vllm::fetchTargets() {
  std::vector<std::string> ids;
  if (endpoint_.empty()) return ids;
  // Its own limit, whoever asks: a server that hangs must not hold up admission.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTargetsTimeout);
  auto resp = httpclient::Do(ctx, {.url = joinURL(endpoint_, "/v1/models")});
  if (resp.ok() && (*resp)->StatusCode() / 100 == 2) {
    // The parser rejects invalid UTF-8, so without the repair a single bad byte would lose the
    // whole list. A body cut off at the limit no longer parses and also yields no models.
    json models = json::parse(ToValidUTF8(readLimited(**resp, kModelsBodyLimit)), nullptr,
                              /*allow_exceptions=*/false);
    auto data = models.is_object() ? models.find("data") : models.end();
    if (models.is_object() && data != models.end() && data->is_array()) {
      for (const json& m : *data) {
        std::string id = textAt(m, "id");
        if (!id.empty()) ids.push_back(std::move(id));
      }
    }
  }
  // Comes after the body has been read, since the request runs under this context.
  cancel();
  return ids;
}

// Returns the same failure that it reports to the sink, but worded for the caller. What emitError
// does with the event has no effect on the returned error.
Error Vllm::Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                    runtime::EventSink& sink) {
  // 1-3. What the run needs before it starts.
  if (endpoint_.empty()) return Error::New("vllm adapter: endpoint is required");
  const runtime::ValueMap& input = runtime::MapOrEmpty(spec.input);
  // A target of blanks counts as missing and falls back to the input's "model", which is used as
  // it stands, without trimming.
  std::string model(TrimSpace(spec.target));
  if (model.empty()) model = textAt(input, "model");
  if (model.empty()) return Error::New("vllm adapter: target/model is required");
  ordered_json messages = messagesFromInput(input);
  if (messages.empty()) return Error::New("vllm adapter: messages are required");

  // 4. Start.
  if (Error err = sink.Emit(ctx, newEvent(spec.run_id, runtime::kEventStart))) return err;

  // 5-8. The request, bound to the run.
  ordered_json request = ordered_json::object();
  // An ordered_json keeps insertion order, so the body has "model", "messages" and "stream" in the
  // order they are set here.
  request["model"] = model;
  request["messages"] = std::move(messages);
  request["stream"] = true;
  std::string body;
  try {
    // With `replace`, invalid UTF-8 in a prompt becomes the replacement character; the default
    // handler would throw.
    body = request.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Wrap(Error::New(e.what()), "vllm adapter: marshal request");
  }
  logger_->Info("vllm adapter executing",
                {{"run_id", spec.run_id}, {"target", model}, {"endpoint", endpoint_}});
  auto resp = httpclient::Do(ctx, {.method = "POST",
                                   .url = joinURL(endpoint_, "/v1/chat/completions"),
                                   .headers = {{"Content-Type", "application/json"}},
                                   .body = std::move(body)});
  if (!resp.ok()) {
    emitError(ctx, sink, spec.run_id, "vllm request failed: " + resp.error().message());
    return Wrap(resp.error(), "vllm adapter: request");
  }

  // 9. A failed status, with what the server said about it.
  httpclient::Response& r = **resp;
  // Integer division maps 200 to 299 onto 2, so a redirect status such as 302 counts as a failure
  // here.
  if (r.StatusCode() / 100 != 2) {
    // An empty body is replaced by the status in the event, which then reads "404 Not Found: 404
    // Not Found".
    std::string text = readLimited(r, kErrorBodyLimit);
    emitError(ctx, sink, spec.run_id,
              fmt::format("vllm returned {}: {}", r.Status(), text.empty() ? r.Status() : text));
    return Errorf("vllm adapter: non-2xx response: {}", r.Status());
  }

  // 10. The event stream, one data line at a time.
  httpclient::LineReader lines(r, kMaxLineBytes);
  int64_t outputWords = 0;
  // Declared outside the loop because its error is needed afterwards, to tell a plain end of the
  // stream from a failed read.
  Result<std::string> line = lines.Next();
  for (; line.ok(); line = lines.Next()) {
    std::string_view text = *line;
    // Skips blank lines, comments and other fields such as "event:". The space is part of the
    // prefix, so "data:[DONE]" is skipped too and does not end the run.
    if (text.size() < kDataPrefix.size() || text.substr(0, kDataPrefix.size()) != kDataPrefix) {
      continue;
    }
    std::string_view payload = text.substr(kDataPrefix.size());
    // Compared before any decoding, as the marker is not JSON. Returning here leaves whatever
    // follows it unread.
    if (payload == "[DONE]") {
      runtime::RuntimeEvent done = newEvent(spec.run_id, runtime::kEventComplete);
      done.message = "vllm chat complete";
      done.usage = runtime::UsageStats{.input_tokens = 0, .output_tokens = outputWords};
      return sink.Emit(ctx, done);
    }
    std::optional<std::string> content = deltaContent(ToValidUTF8(payload));
    if (!content || content->empty()) continue;
    // Counted before the text is moved into the event, and added up over the deltas: "Hello" and "
    // world" make 2.
    outputWords += static_cast<int64_t>(WordCount(*content));
    runtime::RuntimeEvent ev = newEvent(spec.run_id, runtime::kEventDelta);
    ev.delta = std::move(*content);
    // The sink's error is returned unwrapped and without an error event, since the sink itself has
    // just refused one.
    if (Error err = sink.Emit(ctx, ev)) return err;
  }

  // 11-12. The stream failed, or ended without "[DONE]".
  if (!line.error().Is(ErrEOF())) {
    // Reached for a line over the limit, a dropped connection or a cancelled context; deltas sent
    // before that stay with the sink.
    emitError(ctx, sink, spec.run_id, "vllm stream scan failed: " + line.error().message());
    return Wrap(line.error(), "vllm adapter: scan stream");
  }
  emitError(ctx, sink, spec.run_id, "vllm stream ended without [DONE]");
  return Error::New("vllm adapter: stream ended without [DONE]");
}

// The prompt is looked at only when no message survives the filter, so one usable message is
// enough for it to be ignored.
ordered_json messagesFromInput(const runtime::ValueMap& input) {
  ordered_json messages = ordered_json::array();
  auto list = input.is_object() ? input.find("messages") : input.end();
  if (input.is_object() && list != input.end() && list->is_array()) {
    for (const json& m : *list) {
      if (!m.is_object()) continue;
      std::string role(TrimSpace(textAt(m, "role")));
      std::string content(TrimSpace(textAt(m, "content")));
      if (role.empty() || content.empty()) continue;
      // Builds a new object, so other fields of the input message are not sent to the server.
      messages.push_back(ordered_json{{"role", role}, {"content", content}});
    }
  }
  if (!messages.empty()) return messages;
  std::string prompt(TrimSpace(textAt(input, "prompt")));
  if (!prompt.empty()) messages.push_back(ordered_json{{"role", "user"}, {"content", prompt}});
  return messages;
}

}  // namespace vumo::adapters::vllm
