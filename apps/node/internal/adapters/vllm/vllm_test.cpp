/*
 * Runs the adapter against a local HTTP server that plays the model server, and records the events
 * in a sink. Most answers are described by a table: the pieces the server writes, how it ends the
 * connection, then the expected events and returned error. Separate tests cover what a table can't
 * express, namely cancelling in mid-stream, a sink that refuses an event and a server that is
 * gone. Where a server is used, it has to be started before its URL is given to the adapter.
 */
#include "apps/node/internal/adapters/vllm/vllm.h"

#include <gtest/gtest.h>

#include "apps/node/internal/adapters/httpclient/recording_sink.h"
#include "apps/node/internal/adapters/httpclient/test_server.h"
#include "packages/base/text.h"

namespace vumo::adapters::vllm {
namespace {

using httpclient::RecordingSink;
using httpclient::TestServer;
using End = TestServer::End;
using nlohmann::json;
using Events = std::vector<std::string>;

runtime::ExecutionSpec spec(std::string target, json input) {
  return {.run_id = "run-1", .adapter = "vllm", .target = std::move(target), .input = input};
}

// Becomes the single user message "hi", which the request body check in StreamedAnswers relies on.
const json kHi = {{"prompt", "hi"}};

// Builds one complete stream line holding a single choice. Pass "\r\n" as `eol` to test the other
// line ending.
std::string data(const std::string& content, const std::string& eol = "\n") {
  return "data: " + json{{"choices", json::array({{{"delta", {{"content", content}}}}})}}.dump() +
         eol;
}

// Each case passes the checks before its own, so the rows also fix the order: endpoint, then
// model, then messages.
TEST(VllmTest, FailuresBeforeStartEmitNothing) {
  Vllm noEndpoint(config::VllmConf{.Endpoint = "///"}, nullptr);
  // No server is needed at this address, because these runs fail before a request is made.
  Vllm adapter(config::VllmConf{.Endpoint = "http://127.0.0.1:1"}, nullptr);
  const struct {
    Vllm* adapter;
    runtime::ExecutionSpec spec;
    std::string want;
  } cases[] = {
      {&noEndpoint, spec("m", kHi), "vllm adapter: endpoint is required"},
      {&adapter, spec(" ", kHi), "vllm adapter: target/model is required"},
      {&adapter, spec("m", json{{"messages", json::array({{{"role", "user"}, {"content", " "}}})}}),
       "vllm adapter: messages are required"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    EXPECT_EQ(c.adapter->Execute(Context::Background(), c.spec, sink).message(), c.want);
    EXPECT_TRUE(sink.events.empty());
  }
  // No endpoint: no targets, and nothing is contacted.
  EXPECT_TRUE(noEndpoint.Capabilities(Context::Background())->targets.empty());
}

// The first case mixes usable messages with a blank content, a numeric role and a bare string, and
// expects only the bad ones to go, with the rest trimmed and in order. The second has no usable
// message and so falls back to the prompt.
TEST(VllmTest, MessagesFromInput) {
  const struct {
    json input;
    std::string want;
  } cases[] = {
      {json{{"messages", json::array({{{"role", " system "}, {"content", " be brief "}},
                                      {{"role", "user"}, {"content", "   "}},
                                      {{"role", 3.0}, {"content", "x"}},
                                      "not an object",
                                      {{"role", "user"}, {"content", "hi"}}})}},
       R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])"},
      {json{{"messages", json::array({{{"role", "user"}, {"content", "\t"}}})}, {"prompt", " p "}},
       R"([{"role":"user","content":"p"}])"},
      {json::object(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(messagesFromInput(c.input).dump(), c.want);
}

// The server's answer, one row per way it can go; the events and the returned error.
TEST(VllmTest, StreamedAnswers) {
  // Two choices in one chunk; only "one" may reach the sink, and the word count of 1 confirms it.
  const std::string firstOnly =
      "data: " +
      json{{"choices",
            json::array({{{"delta", {{"content", "one"}}}}, {{"delta", {{"content", "two"}}}}})}}
          .dump() +
      "\n";
  // Pieces are cut without regard to line ends: the CRLF row splits its first line after 10 bytes
  // and the marker after "[DO", so lines must be joined across chunks. The long line exceeds the
  // limit because 65536 bytes of content come on top of the JSON around them. `outputTokens` is a
  // word count, hence 2 for "a b".
  const struct {
    std::string name;
    int status;  // 0: a streamed 200 of `pieces`
    std::vector<std::string> pieces;
    End end;
    Events want;
    std::string wantErr;  // empty: success
    int64_t outputTokens = 0;
  } cases[] = {
      {"deltas until [DONE]",
       0,
       {data("Hello"), "\n", "event: x\n: comment\r\n", data(" world") + "data: [DONE]\n",
        data("after the end")},
       End::kDone,
       {"start", "delta:Hello", "delta: world", "complete"},
       "",
       2},
      {"lines split across chunks, CRLF",
       0,
       {data("a b", "\r\n").substr(0, 10), data("a b", "\r\n").substr(10), "data: [DO", "NE]\r\n"},
       End::kDone,
       {"start", "delta:a b", "complete"},
       "",
       2},
      {"no space after data: is not recognised",
       0,
       {data("x"), "data:[DONE]\n"},
       End::kDone,
       {"start", "delta:x", "error:vllm stream ended without [DONE]"},
       "vllm adapter: stream ended without [DONE]"},
      {"malformed and empty chunks are skipped; only the first choice counts",
       0,
       {"data: {not json\n", "data: {\"choices\":[]}\n", "data: \n", firstOnly, "data: [DONE]\n"},
       End::kDone,
       {"start", "delta:one", "complete"},
       "",
       1},
      {"a line over 64 KiB",
       0,
       {data(std::string(kMaxLineBytes, 'x'))},
       End::kDone,
       {"start", "error:vllm stream scan failed: line too long: over 65536 bytes"},
       "vllm adapter: scan stream: line too long: over 65536 bytes"},
      {"closes mid-stream",
       0,
       {data("a")},
       End::kCut,
       {"start", "delta:a", "error:vllm stream scan failed: unexpected EOF"},
       "vllm adapter: scan stream: unexpected EOF"},
      {"503 with a body",
       503,
       {" overloaded \n"},
       End::kDone,
       {"start", "error:vllm returned 503 Service Unavailable: overloaded"},
       "vllm adapter: non-2xx response: 503 Service Unavailable"},
      {"404 without a body",
       404,
       {},
       End::kDone,
       {"start", "error:vllm returned 404 Not Found: 404 Not Found"},
       "vllm adapter: non-2xx response: 404 Not Found"},
  };
  for (const auto& c : cases) {
    TestServer srv;
    srv.http().Post("/base/v1/chat/completions",
                    [&](const httplib::Request&, httplib::Response& res) {
                      // Status 0 is a marker of this table and is never sent; other rows answer
                      // with a plain body, or none when `pieces` is empty.
                      if (c.status == 0)
                        return srv.StreamPieces(res, c.pieces, c.end, "text/event-stream");
                      res.status = c.status;
                      if (!c.pieces.empty()) res.set_content(c.pieces[0], "text/plain");
                    });
    srv.Start();
    // The trailing slash must go while the "/base" path stays, or the request would miss the route
    // registered above.
    Vllm adapter(config::VllmConf{.Endpoint = srv.URL() + "/base/"}, nullptr);
    RecordingSink sink;
    Error err = adapter.Execute(Context::Background(), spec(" m ", kHi), sink);
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    EXPECT_EQ(sink.Summary(), c.want) << c.name;
    // Only a successful run ends with a complete event, so usage is checked just for those rows.
    if (c.wantErr.empty() && !sink.events.empty()) {
      const auto& done = sink.events.back();
      EXPECT_EQ(done.message, "vllm chat complete");
      ASSERT_TRUE(done.usage.has_value());
      EXPECT_EQ(done.usage->input_tokens, 0);
      EXPECT_EQ(done.usage->output_tokens, c.outputTokens) << c.name;
    }
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Compared as text, which fixes the field order as well as the values. The target was " m ",
    // so this shows the trimming too.
    EXPECT_EQ(reqs[0].body,
              R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})");
    EXPECT_EQ(reqs[0].get_header_value("Content-Type"), "application/json");
  }
}

// The server sends one delta and then stalls, so the run can end only through the cancelled
// context.
TEST(VllmTest, CancelEndsAStalledStreamAtOnce) {
  TestServer srv;
  srv.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    srv.StreamPieces(res, {data("first")}, End::kStall, "text/event-stream");
  });
  srv.Start();
  Vllm adapter(config::VllmConf{.Endpoint = srv.URL()}, nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  RecordingSink sink;
  // Cancels from inside Emit, before Execute goes back to read the next line. The delta is
  // therefore recorded first, and the order of the events doesn't depend on timing.
  sink.after_emit = [&cancel](const runtime::RuntimeEvent& ev) {
    if (ev.type == runtime::kEventDelta) cancel();
  };
  Error err = adapter.Execute(ctx, spec("m", kHi), sink);
  EXPECT_EQ(err.message(), "vllm adapter: scan stream: context canceled");
  // The error event arrives even though the run's context has already ended.
  EXPECT_EQ(sink.Summary(),
            (Events{"start", "delta:first", "error:vllm stream scan failed: context canceled"}));
}

TEST(VllmTest, TransportFailureAndSinkFailure) {
  TestServer srv;
  srv.http().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    srv.StreamPieces(res, {data("a") + "data: [DONE]\n"}, End::kDone, "text/event-stream");
  });
  srv.Start();
  Vllm adapter(config::VllmConf{.Endpoint = srv.URL()}, nullptr);
  // A refused event is not recorded, so the number recorded equals the index that failed: with 1,
  // only "start" is there. It also shows that no error event follows a refusal.
  for (int failAt : {0, 1, 2}) {  // start, the delta, complete
    RecordingSink sink;
    sink.fail_at = failAt;
    EXPECT_EQ(adapter.Execute(Context::Background(), spec("m", kHi), sink).message(),
              "sink closed");
    EXPECT_EQ(static_cast<int>(sink.events.size()), failAt);
  }

  // The adapter keeps the old URL, so the next request finds nobody listening.
  srv.Stop();
  RecordingSink sink;
  Error err = adapter.Execute(Context::Background(), spec("m", kHi), sink);
  const std::string prefix = "Post " + Quote(srv.URL() + "/v1/chat/completions") + ": ";
  // Only the beginning is compared, because the rest is the transport's own text for the failed
  // connection.
  EXPECT_EQ(err.message().rfind("vllm adapter: request: " + prefix, 0), 0u) << err.message();
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[1].error.rfind("vllm request failed: " + prefix, 0), 0u);
}

TEST(VllmTest, CapabilitiesListModels) {
  TestServer srv;
  srv.http().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    // The entry with an empty id must be dropped, leaving two targets in the server's order.
    res.set_content(R"({"object":"list","data":[{"id":"meta/llama"},{"id":""},{"id":"qwen"}]})",
                    "application/json");
  });
  srv.Start();
  Vllm adapter(config::VllmConf{.Endpoint = srv.URL() + "/"}, nullptr, "box");
  auto caps = adapter.Capabilities(Context::Background());
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->adapter_name, "vllm");
  EXPECT_EQ(caps->instance_key, "box");
  EXPECT_EQ(caps->targets, (std::vector<std::string>{"meta/llama", "qwen"}));
  EXPECT_EQ(caps->max_concurrency, 8);

  // The same adapter now gets no answer, and the call must still succeed, with an empty list
  // instead of the models it found before.
  srv.Stop();
  EXPECT_TRUE(adapter.Capabilities(Context::Background())->targets.empty());
}

}  // namespace
}  // namespace vumo::adapters::vllm
