/*
 * Runs the adapter and its stream reader against a local HTTP server that each test scripts
 * itself, and compares what went out, which events came back and what error was returned. Most
 * tests follow one path: register handlers on a TestServer, start it, build an adapter on its URL,
 * execute with a RecordingSink, then compare the sink's summary and the error text. Messages, key
 * order and event order are compared as whole strings, so a change of wording in the adapter shows
 * up here. Table-driven cases carry a name or the expected text, which the failure output prints.
 */
#include "apps/node/internal/adapters/ollama/ollama.h"

#include <gtest/gtest.h>

#include <thread>

#include "apps/node/internal/adapters/httpclient/recording_sink.h"
#include "apps/node/internal/adapters/httpclient/test_server.h"
#include "apps/node/internal/adapters/ollama/json_stream.h"
#include "packages/base/text.h"

namespace vumo::adapters::ollama {
namespace {

using namespace std::chrono_literals;
using httpclient::RecordingSink;
using httpclient::TestServer;
using End = TestServer::End;
using nlohmann::json;
using Events = std::vector<std::string>;

// Every run gets the id "run-1", which StreamedAnswers expects to find again on each event.
runtime::ExecutionSpec spec(std::string target, json input) {
  return {.run_id = "run-1", .adapter = "ollama", .target = std::move(target), .input = input};
}

// Adds a trailing "/" to the server's URL, so the tests built on this also depend on the
// constructor removing it: with the slash kept, the chat path would become "//api/chat". Each
// caller starts the server before asking for its URL.
Ollama adapterFor(const TestServer& srv, int64_t contextSize = 0) {
  return Ollama(
      config::OllamaConf{.Enabled = true, .BaseURL = srv.URL() + "/", .ContextSize = contextSize},
      nullptr);
}

// One word long on purpose: when the server sends no token counts, this prompt gives input_tokens
// = 1.
const json kHi = {{"prompt", "hi"}};

// The body is compared as text, so key order counts as well as content. A blank target falls back
// to the input's "model", and " qwen " is trimmed. A context size of 8192 overrides the caller's
// num_ctx of 2048.0 but keeps the temperature; with size 0 and no options the "options" key is
// absent. The null "format" is dropped, not sent as null.
TEST(OllamaTest, RequestBodyCarriesModelMessagesOptionsAndPassThroughKeys) {
  const struct {
    std::string name;
    int64_t contextSize;
    std::string target;
    json input;
    std::string want;
  } cases[] = {
      {"model from input, trimmed prompt", 0, "  ", json{{"model", "llama3"}, {"prompt", "  hi  "}},
       R"({"model":"llama3","messages":[{"role":"user","content":"hi"}],"stream":true})"},
      {"context size replaces num_ctx", 8192, " qwen ",
       json{{"prompt", "hi"}, {"options", {{"num_ctx", 2048.0}, {"temperature", 0.2}}}},
       R"({"model":"qwen","messages":[{"role":"user","content":"hi"}],"stream":true,)"
       R"("options":{"num_ctx":8192,"temperature":0.2}})"},
      {"pass-through keys in order, nulls left out", 0, "m",
       json{{"prompt", "hi"},
            {"tools", json::array({{{"type", "function"}}})},
            {"think", true},
            {"keep_alive", "5m"},
            {"format", nullptr}},
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,)"
       R"("keep_alive":"5m","think":true,"tools":[{"type":"function"}]})"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the count of one request below belongs to this run alone.
    TestServer srv;
    srv.http().Post("/api/chat", [](const httplib::Request&, httplib::Response& res) {
      // A single final value is enough to end the run with success; only the request matters here.
      res.set_content(R"({"done":true})", "application/x-ndjson");
    });
    srv.Start();
    Ollama adapter = adapterFor(srv, c.contextSize);
    RecordingSink sink;
    Error err = adapter.Execute(Context::Background(), spec(c.target, c.input), sink);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].body, c.want) << c.name;
    EXPECT_EQ(reqs[0].get_header_value("Content-Type"), "application/json") << c.name;
  }
}

// In the first case each message fails for its own reason (no role, blank content without extras,
// not an object), so the list ends up empty and the trimmed prompt takes its place. In the second,
// "thinking" keeps a message whose content is empty; the role is trimmed, but " t " keeps its
// spaces, and the id 1.0 is written as 1. With nothing usable the result is an empty array, not
// null.
TEST(OllamaTest, MessagesFromInput) {
  const struct {
    std::string name;
    json input;
    std::string want;
  } cases[] = {
      {"unusable messages fall back to the prompt",
       json{{"prompt", " p "},
            {"messages", json::array({{{"content", "no role"}},
                                      {{"role", "user"}, {"content", "  "}},
                                      "not an object"})}},
       R"([{"role":"user","content":"p"}])"},
      {"thinking alone keeps a message; extras in order",
       json{{"messages", json::array({{{"role", " assistant "},
                                       {"content", ""},
                                       {"thinking", " t "},
                                       {"tool_name", "calc"},
                                       {"images", json::array({"aGk="})},
                                       {"tool_calls", json::array({{{"id", 1.0}}})}}})}},
       R"([{"role":"assistant","content":"","thinking":" t ","images":["aGk="],)"
       R"("tool_calls":[{"id":1}],"tool_name":"calc"}])"},
      {"nothing usable", json{{"messages", "x"}, {"prompt", "   "}}, "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ollamaMessagesFromInput(c.input).dump(), c.want) << c.name;
  }
  // An "options" value that is not an object counts as no options, and a context size of 0 adds
  // nothing, so the result is null.
  EXPECT_TRUE(ollamaOptionsFromInput(json{{"options", "x"}}, 0).is_null());
}

TEST(OllamaTest, FailuresBeforeStartEmitNothing) {
  Ollama adapter(config::OllamaConf{}, nullptr);  // nothing is contacted
  // A default-constructed config has no base URL, which selects the local server's address.
  EXPECT_EQ(adapter.baseURL(), kDefaultBaseURL);
  // The rows cover a blank target with no model in the input, a model that is a number and so does
  // not count as a name, a blank prompt, and a spec with no input at all. The model is checked in
  // the first two and the messages in the last two, each with its own error text.
  const struct {
    runtime::ExecutionSpec spec;
    std::string want;
  } cases[] = {
      {spec(" ", kHi), "ollama adapter: target/model is required"},
      {spec("", json{{"model", 3.0}, {"prompt", "hi"}}),
       "ollama adapter: target/model is required"},
      {spec("m", json{{"prompt", " "}}), "ollama adapter: prompt/messages are required"},
      {runtime::ExecutionSpec{.run_id = "r", .target = "m"},
       "ollama adapter: prompt/messages are required"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    EXPECT_EQ(adapter.Execute(Context::Background(), c.spec, sink).message(), c.want);
    EXPECT_TRUE(sink.events.empty());
  }
}

// The server's answer, one row per way it can go; the events and the returned error.
TEST(OllamaTest, StreamedAnswers) {
  // The event text and the returned error differ by design. For a 404 with a body the event
  // carries the trimmed body, while the error holds only the status; with an empty body the event
  // repeats the status in its place. A value with "done" true ends the run even if more values
  // follow in the stream.
  const struct {
    std::string name;
    int status;  // 0: a streamed 200 of `pieces`
    std::vector<std::string> pieces;
    // kDone finishes the answer normally, which is still an error when no value had "done" set.
    // The kCut row stops inside a value and must be reported as an unexpected EOF, not as a
    // missing "done".
    End end;
    Events want;
    std::string wantErr;  // empty: success
    // Compared only for rows that succeed. Without server counts, words are counted per delta:
    // "Hel" is 1, "lo wor" 2 and "ld" 1, which gives 4, although the joined text "Hello world" has
    // 2. The thinking text "hmm" adds nothing. Counts in the final value replace this, as in the
    // row with 12 and 30.
    runtime::UsageStats usage{};
  } cases[] = {
      {"values several per chunk and split across chunks",
       0,
       {R"({"message":{"content":"Hel"}}{"message":{"content":"lo wor"})",
        R"(}  {"message":{"thinking":"hmm","content":"ld"}})", "\n{\"done\":true}\n"},
       End::kDone,
       {"start", "delta:Hel", "delta:lo wor", "reasoning_delta:hmm", "delta:ld", "complete"},
       "",
       {.input_tokens = 1, .output_tokens = 4}},
      {"counts of the final chunk",
       0,
       {R"({"message":{"content":"a b c"},"done":true,"prompt_eval_count":12,"eval_count":30})",
        R"({"message":{"content":"after done is not read"}})"},
       End::kDone,
       {"start", "delta:a b c", "complete"},
       "",
       {.input_tokens = 12, .output_tokens = 30}},
      {"ends without done",
       0,
       {R"({"message":{"content":"a"}})", R"({"message":{"content":"b"}})"},
       End::kDone,
       {"start", "delta:a", "delta:b", "error:ollama stream ended without done=true"},
       "ollama adapter: stream ended without done=true"},
      {"closes mid-stream",
       0,
       {R"({"message":{"content":"a"}}{"mess)"},
       End::kCut,
       {"start", "delta:a", "error:ollama stream decode failed: unexpected EOF"},
       "ollama adapter: decode stream: unexpected EOF"},
      {"chunk with an error",
       0,
       {R"({"error":"model \"x\" not found"})"},
       End::kDone,
       {"start", "error:model \"x\" not found"},
       "ollama adapter: model \"x\" not found"},
      {"a chunk of the wrong shape",
       0,
       {R"({"done":"yes"})"},
       End::kDone,
       {"start",
        "error:ollama stream decode failed: cannot decode \"done\" of a chat chunk: want a "
        "boolean, got string"},
       "ollama adapter: decode stream: cannot decode \"done\" of a chat chunk: want a boolean, "
       "got string"},
      {"invalid UTF-8 reads as replacement characters",
       0,
       {"{\"message\":{\"content\":\"caf\xe9!\"},\"done\":true}"},
       End::kDone,
       {"start", "delta:caf\uFFFD!", "complete"},
       "",
       {.input_tokens = 1, .output_tokens = 1}},
      {"404 with a body",
       404,
       {"  model not found\n"},
       End::kDone,
       {"start", "error:ollama returned 404 Not Found: model not found"},
       "ollama adapter: non-2xx response: 404 Not Found"},
      {"500 without a body",
       500,
       {},
       End::kDone,
       {"start", "error:ollama returned 500 Internal Server Error: 500 Internal Server Error"},
       "ollama adapter: non-2xx response: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    TestServer srv;
    // The handler refers to the row and the server by reference; both outlive the run, since the
    // server is declared first in the loop body and so destroyed last.
    srv.http().Post("/api/chat", [&](const httplib::Request&, httplib::Response& res) {
      if (c.status == 0) return srv.StreamPieces(res, c.pieces, c.end);
      res.status = c.status;
      // Without pieces the body stays empty, which is what makes the adapter fall back to the
      // status text.
      if (!c.pieces.empty()) res.set_content(c.pieces[0], "text/plain");
    });
    srv.Start();
    Ollama adapter = adapterFor(srv);
    RecordingSink sink;
    Error err = adapter.Execute(Context::Background(), spec("m", kHi), sink);
    // A successful run has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    EXPECT_EQ(sink.Summary(), c.want) << c.name;
    // Only a successful run ends with an event that has usage. The check for an empty list keeps
    // back() from being called on no events; the comparison above has already reported that case.
    if (c.wantErr.empty() && !sink.events.empty()) {
      const auto& done = sink.events.back();
      EXPECT_EQ(done.message, "ollama chat complete");
      // Must be an ASSERT, because the next lines dereference the optional. A failure here leaves
      // the whole test, so later rows do not run.
      ASSERT_TRUE(done.usage.has_value());
      EXPECT_EQ(done.usage->input_tokens, c.usage.input_tokens) << c.name;
      EXPECT_EQ(done.usage->output_tokens, c.usage.output_tokens) << c.name;
    }
    for (const auto& ev : sink.events) EXPECT_EQ(ev.run_id, "run-1");
  }
}

// Status 307 requires the client to repeat the same method and body at the new address, which a
// chat needs because the conversation is in the body.
TEST(OllamaTest, FollowsARedirectToTheChat) {
  TestServer srv;
  srv.http().Post("/api/chat", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/moved/chat", 307);
  });
  srv.http().Post("/moved/chat", [](const httplib::Request& req, httplib::Response& res) {
    // If the body were lost on the way, the answer would be empty and the run would end without
    // "done", so the test would fail.
    res.set_content(req.body.empty() ? "" : R"({"message":{"content":"ok"},"done":true})",
                    "application/x-ndjson");
  });
  srv.Start();
  Ollama adapter = adapterFor(srv);
  RecordingSink sink;
  EXPECT_TRUE(adapter.Execute(Context::Background(), spec("m", kHi), sink).ok());
  EXPECT_EQ(sink.Summary(), (Events{"start", "delta:ok", "complete"}));
}

// When the sink refuses an event, its own error comes back unchanged, without the "ollama adapter:
// " prefix that other failures get.
TEST(OllamaTest, SinkFailuresEndTheRunWithoutAnErrorEvent) {
  TestServer srv;
  srv.http().Post("/api/chat", [&](const httplib::Request&, httplib::Response& res) {
    srv.StreamPieces(res, {R"({"message":{"content":"a"}}{"done":true})"}, End::kDone);
  });
  srv.Start();
  Ollama adapter = adapterFor(srv);
  // The value is the index of the refused event, and also the number recorded before it: with 1,
  // "start" goes through and the delta is refused, leaving one event.
  for (int failAt : {0, 1, 2}) {  // start, the delta, complete
    RecordingSink sink;
    sink.fail_at = failAt;
    EXPECT_EQ(adapter.Execute(Context::Background(), spec("m", kHi), sink).message(),
              "sink closed");
    EXPECT_EQ(static_cast<int>(sink.events.size()), failAt);
  }
}

// A silent or stalled server holds a run only until its context ends.
TEST(OllamaTest, CancelEndsAWaitingRunAtOnce) {
  TestServer srv;
  // One handler plays both servers: with "silent" in the query it never answers, otherwise it
  // sends one complete value and then holds the stream open. The first blocks the run waiting for
  // an answer, the second while reading the body.
  srv.http().Post("/api/chat", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("silent")) return srv.Stall();
    srv.StreamPieces(res, {R"({"message":{"content":"first"}})"}, End::kStall);
  });
  srv.Start();
  {
    // The query in the base URL selects the silent branch. The expected text below shows that the
    // adapter puts "/api/chat" before the query, not after it.
    Ollama adapter(config::OllamaConf{.BaseURL = srv.URL() + "?silent=1"}, nullptr);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    RecordingSink sink;
    // Cancels from inside the sink, so no sleep or second thread is needed to time it.
    sink.after_emit = [&cancel](const runtime::RuntimeEvent&) { cancel(); };  // after start
    Error err = adapter.Execute(ctx, spec("m", kHi), sink);
    const std::string cause =
        "Post " + Quote(srv.URL() + "/api/chat?silent=1") + ": context canceled";
    EXPECT_EQ(err.message(), "ollama adapter: request: " + cause);
    // The wrapped error still matches the cancellation, so a caller can tell it from a server
    // failure without reading the text.
    EXPECT_TRUE(err.Is(ErrCanceled()));
    EXPECT_EQ(sink.Summary(), (Events{"start", "error:ollama request failed: " + cause}));
  }
  {
    Ollama adapter = adapterFor(srv);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    RecordingSink sink;
    sink.after_emit = [&cancel](const runtime::RuntimeEvent& ev) {
      // Waits for the delta: cancelling on "start" would end the run in the request phase, as in
      // the block above. Here the answer has already begun, so the same cancellation is reported
      // as a decode failure.
      if (ev.type == runtime::kEventDelta) cancel();
    };
    Error err = adapter.Execute(ctx, spec("m", kHi), sink);
    EXPECT_EQ(err.message(), "ollama adapter: decode stream: context canceled");
    EXPECT_EQ(sink.Summary(), (Events{"start", "delta:first",
                                      "error:ollama stream decode failed: context canceled"}));
  }
}

TEST(OllamaTest, TransportFailure) {
  TestServer srv;
  srv.Start();
  Ollama adapter = adapterFor(srv);
  // Starting and then stopping the server gives a well-formed URL on which nothing answers any
  // more.
  srv.Stop();
  RecordingSink sink;
  Error err = adapter.Execute(Context::Background(), spec("m", kHi), sink);
  const std::string prefix = "Post " + Quote(srv.URL() + "/api/chat") + ": ";
  // rfind with position 0 tests for a prefix. The tail comes from the transport and can differ
  // between systems, so only the part the adapter and client build is fixed.
  EXPECT_EQ(err.message().rfind("ollama adapter: request: " + prefix, 0), 0u) << err.message();
  // Exactly "start" and "error"; an ASSERT because the next line indexes the second event.
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1].error.rfind("ollama request failed: " + prefix, 0), 0u);
}

// Entries with an empty name or no name at all are left out, so two of the four models become
// targets, in the server's order.
TEST(OllamaTest, CapabilitiesListInstalledModels) {
  TestServer srv;
  srv.http().Get("/api/tags", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"models":[{"name":"llama3:8b"},{"name":""},{"size":1},{"name":"qwen"}]})",
                    "application/json");
  });
  srv.Start();
  // The instance name changes only instance_key; adapter_name stays "ollama", so several instances
  // share one adapter name.
  Ollama adapter(config::OllamaConf{.BaseURL = srv.URL()}, nullptr, "gpu-box");
  auto caps = adapter.Capabilities(Context::Background());
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->adapter_name, "ollama");
  EXPECT_EQ(caps->instance_key, "gpu-box");
  EXPECT_EQ(caps->targets, (std::vector<std::string>{"llama3:8b", "qwen"}));
  EXPECT_EQ(caps->max_concurrency, 4);
}

TEST(OllamaTest, CapabilitiesWithoutAnAnswerWithinTwoSecondsHaveNoTargets) {
  TestServer srv;
  // Holds the request open, so the adapter's own limit has to end it; a run of this test can
  // therefore take about two seconds.
  srv.http().Get("/api/tags", [&](const httplib::Request&, httplib::Response&) { srv.Stall(); });
  srv.Start();
  Ollama adapter = adapterFor(srv);
  // A caller's context plays no part: the list has its own limit.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto caps = adapter.Capabilities(ctx);
  // A server that does not answer is not an error here: the adapter still reports itself, with an
  // empty target list.
  ASSERT_TRUE(caps.ok());
  EXPECT_TRUE(caps->targets.empty());
  EXPECT_EQ(caps->instance_key, "ollama");
}

// The fixed request id, target and session id are compared with the response in the pass-through
// test, which expects them copied over. An empty method is left to the adapter, which then uses
// GET.
runtime::CommandRequest command(std::string method, std::string path, std::string body = "") {
  return {.request_id = "c1",
          .type = runtime::kCommandOllamaAPI,
          .adapter = "ollama",
          .target = "t",
          .session_id = "default",
          .metadata = {{"ollama_method", std::move(method)},
                       {"ollama_path", std::move(path)},
                       {"ollama_body", std::move(body)}}};
}

TEST(OllamaTest, PassThroughSendsTheRequestAndReturnsAnyStatus) {
  TestServer srv;
  // Returns what arrived as the body, so the result shows the request as the server saw it. The
  // spaces and newline around it check that the adapter trims the answer.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    // One path answers 404, to show that a failed status still gives a successful command with
    // "status_code" set.
    res.status = req.path == "/api/missing" ? 404 : 200;
    std::string query = req.params.empty() ? "" : "?name=" + req.get_param_value("name");
    res.set_content("  " + req.method + " " + req.path + query + " [" +
                        req.get_header_value("Content-Type") + "] " + req.body + "\n",
                    "application/json; charset=utf-8");
  };
  srv.http().Get(R"(/api/.*)", echo);
  srv.http().Post(R"(/api/.*)", echo);
  srv.http().Delete(R"(/api/.*)", echo);
  srv.Start();
  Ollama adapter = adapterFor(srv);

  // " post " and "delete" are trimmed and upper-cased before sending. "[application/json]" appears
  // only where there is a body; a GET without one sends no Content-Type, hence "[]".
  // "/api/x/../tags" is accepted because it stays under "/api/", and reaches the server as
  // "/api/tags".
  const struct {
    runtime::CommandRequest req;
    std::string status, body;
  } cases[] = {
      {command(" post ", " /api/show ", R"({"model":"m"})"), "200",
       R"(POST /api/show [application/json] {"model":"m"})"},
      {command("", "/api/tags?name=x"), "200", "GET /api/tags?name=x []"},
      {command("delete", "/api/delete", R"({"model":"m"})"), "200",
       R"(DELETE /api/delete [application/json] {"model":"m"})"},
      {command("GET", "/api/missing"), "404", "GET /api/missing []"},
      {command("GET", "/api/x/../tags"), "200", "GET /api/tags []"},
  };
  for (const auto& c : cases) {
    auto resp = adapter.HandleCommand(Context::Background(), c.req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->result.at("status_code"), c.status);
    EXPECT_EQ(resp->result.at("body"), c.body);
    EXPECT_EQ(resp->result.at("content_type"), "application/json; charset=utf-8");
    // Exactly the three keys checked above, so an added result key fails here.
    EXPECT_EQ(resp->result.size(), 3u);
    EXPECT_EQ(resp->request_id, "c1");
    EXPECT_EQ(resp->type, runtime::kCommandOllamaAPI);
    EXPECT_EQ(resp->target, "t");
    EXPECT_EQ(resp->session_id, "default");
    EXPECT_FALSE(resp->usage_status.has_value());
  }
}

TEST(OllamaTest, PassThroughRefusals) {
  // No server is started. A path that got past the checks would produce a transport error, so
  // matching the refusal text also shows that nothing was sent.
  Ollama adapter(config::OllamaConf{.BaseURL = "http://127.0.0.1:1"}, nullptr);
  runtime::CommandRequest wrongType = command("GET", "/api/tags");
  wrongType.type = runtime::kCommandUsageStatus;
  // "put" is reported as "PUT", so the method is normalised before it is checked. "/api" is
  // refused while "/api/" is accepted further down: the prefix includes the slash. Encoded forms
  // are judged by what they decode to, in either letter case: "%2E%2E%2F" is "../", "%5c" a
  // backslash and "%00" a control character. "/api/a/../../x" has one ".." too many: the first
  // only cancels "a", the second leaves "/api/".
  const struct {
    runtime::CommandRequest req;
    std::string want;
  } cases[] = {
      {wrongType, R"(ollama adapter: unsupported command "usage_status")"},
      {command("put", "/api/tags"), R"(ollama adapter: unsupported method "PUT")"},
      {command("GET", "/v1/models"), R"(ollama adapter: unsupported path "/v1/models")"},
      {command("GET", "/api"), R"(ollama adapter: unsupported path "/api")"},
      {command("GET", ""), R"(ollama adapter: unsupported path "")"},
      {command("GET", "/api/../v1/models"),
       R"(ollama adapter: unsupported path "/api/../v1/models")"},
      {command("GET", "/api/%2e%2e/x"), R"(ollama adapter: unsupported path "/api/%2e%2e/x")"},
      {command("GET", "/api/%2E%2E%2Fx"), R"(ollama adapter: unsupported path "/api/%2E%2E%2Fx")"},
      {command("GET", "/api/a/../../x"), R"(ollama adapter: unsupported path "/api/a/../../x")"},
      {command("GET", "/api/tags#x"), R"(ollama adapter: unsupported path "/api/tags#x")"},
      {command("GET", "/api\\..\\x"), R"(ollama adapter: unsupported path "/api\\..\\x")"},
      {command("GET", "/api/%5c..%5cx"), R"(ollama adapter: unsupported path "/api/%5c..%5cx")"},
      {command("GET", "/api/ta\rgs"), R"(ollama adapter: unsupported path "/api/ta\rgs")"},
      {command("GET", "/api/%00"), R"(ollama adapter: unsupported path "/api/%00")"},
  };
  for (const auto& c : cases) {
    auto resp = adapter.HandleCommand(Context::Background(), c.req);
    ASSERT_FALSE(resp.ok()) << c.want;
    EXPECT_EQ(resp.error().message(), c.want);
  }
  // Nothing listens there: the transport failure is the command's error.
  auto down = adapter.HandleCommand(Context::Background(), command("GET", "/api/"));
  ASSERT_FALSE(down.ok());
  // Only the prefix is compared, since the rest is the transport's own wording.
  EXPECT_EQ(down.error().message().rfind(
                "ollama adapter: passthrough request: Get \"http://127.0.0.1:1/api/\": ", 0),
            0u)
      << down.error().message();
}

TEST(OllamaTest, PassThroughReadsAtMostSixteenMiB) {
  TestServer srv;
  srv.http().Get("/api/big", [](const httplib::Request&, httplib::Response& res) {
    // 16 MiB is 16777216 bytes, so the server sends 16781312 and the last 4096 are dropped. Too
    // long a body is cut, not refused. The filler has no whitespace, so trimming cannot change the
    // length.
    res.set_content(std::string(kPassthroughBodyLimit + 4096, 'x'), "application/octet-stream");
  });
  srv.Start();
  Ollama adapter = adapterFor(srv);
  auto resp = adapter.HandleCommand(Context::Background(), command("GET", "/api/big"));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->result.at("body").size(), kPassthroughBodyLimit);
}

// The stream reader on its own, with a small limit.
TEST(JsonStreamReaderTest, BoundsAValueAndStopsOnBadInput) {
  TestServer srv;
  srv.http().Get("/long", [&](const httplib::Request&, httplib::Response& res) {
    // The value is 6 + 2000 + 2 = 2008 bytes, over the limit of 1024, and arrives in three pieces,
    // so the limit has to hold across chunks and not just within one.
    srv.StreamPieces(res, {R"({"a":")", std::string(2000, 'x'), R"("})"}, End::kDone);
  });
  srv.http().Get("/values", [&](const httplib::Request&, httplib::Response& res) {
    // Values may touch, be separated by spaces or, like "null", be split between chunks. The final
    // 7 has no closing character, so only the end of the stream shows that the number is complete.
    srv.StreamPieces(res, {"1 \"s\"[2]{}n", "ull 7"}, End::kDone);
  });
  srv.http().Get("/garbage", [&](const httplib::Request&, httplib::Response& res) {
    srv.StreamPieces(res, {"{} }"}, End::kDone);
  });
  srv.Start();
  auto open = [&](const std::string& path) {
    auto resp = httpclient::Do(Context::Background(), {.url = srv.URL() + path});
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a lambda that returns one.
    EXPECT_TRUE(resp.ok());
    return std::move(*resp);
  };

  // The answer is kept in a local declared before its reader, so it is destroyed after it; the two
  // cases below do the same.
  auto longBody = open("/long");
  JsonStreamReader longReader(*longBody, 1024);
  EXPECT_EQ(longReader.Next().error().message(), "value exceeds 1024 bytes");

  auto values = open("/values");
  JsonStreamReader reader(*values, 1024);
  std::vector<std::string> got;
  Result<json> v = reader.Next();
  // Reads until the first error of whatever kind, so the check after the loop is what tells a
  // normal end from a broken stream.
  for (; v.ok(); v = reader.Next()) got.push_back(v->dump());
  EXPECT_TRUE(v.error().Is(ErrEOF())) << v.error().message();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "\"s\"", "[2]", "{}", "null", "7"}));

  auto garbage = open("/garbage");
  JsonStreamReader bad(*garbage, 1024);
  // The good value before the stray "}" is still delivered; the error comes only with the call
  // that reaches it.
  EXPECT_TRUE(bad.Next().ok());
  EXPECT_EQ(bad.Next().error().message(),
            R"(invalid character "}" looking for beginning of value)");
}

}  // namespace
}  // namespace vumo::adapters::ollama
