#include "apps/node/internal/adapters/cli/emitters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "apps/node/internal/adapters/cli/oneshot.h"

namespace vumo::adapters::cli {
namespace {

struct Case {
  const char* format;
  std::string line;
  // nullptr: nothing; "delta"; "error": a verdict of failure; "notice": an error the tool
  // may recover from; "succeeded": a verdict of success, without an event.
  const char* type;
  std::string text;  // Delta or Error
  runtime::TextMap metadata = {};
};

std::string Letters(size_t n) { return std::string(n, 'a'); }

TEST(EmittersTest, EachFormatsTableRows) {
  const Case cases[] = {
      // stream-json
      {"stream-json", R"({"type":"message","role":"assistant","content":"hi"})", "delta", "hi"},
      {"stream-json", R"({"type":"message","role":"user","content":"hi"})", nullptr, ""},
      {"stream-json",
       R"({"type":"tool_use","tool_name":"Bash","tool_id":"t1","parameters":{"description":" list ","command":"  ls   -la\n /tmp "}})",
       "delta",
       "[tool] Bash: ls -la /tmp\n",
       {{"kind", "tool_use"}, {"tool_name", "Bash"}, {"tool_id", "t1"}}},
      {"stream-json",
       R"({"type":"tool_use","tool_name":"Read","parameters":{"command":"  ","title":7,"summary":"file"}})",
       "delta",
       "[tool] Read: file\n",
       {{"kind", "tool_use"}, {"tool_name", "Read"}, {"tool_id", ""}}},
      {"stream-json",
       R"({"type":"tool_use","tool_name":"Read"})",
       "delta",
       "[tool] Read\n",
       {{"kind", "tool_use"}, {"tool_name", "Read"}, {"tool_id", ""}}},
      {"stream-json", R"({"type":"tool_use","parameters":{"command":"ls"}})", nullptr, ""},
      {"stream-json",
       R"({"type":"tool_use","tool_name":"Bash","parameters":{"command":")" + Letters(200) +
           R"("}})",
       "delta",
       "[tool] Bash: " + Letters(177) + "...\n",
       {{"kind", "tool_use"}, {"tool_name", "Bash"}, {"tool_id", ""}}},
      {"stream-json",
       R"({"type":"tool_result","tool_id":"t1","output":" two\nlines "})",
       "delta",
       "[tool-result] done: two lines\n",
       {{"kind", "tool_result"}, {"tool_id", "t1"}}},
      {"stream-json",
       R"({"type":"tool_result","status":"ok"})",
       "delta",
       "[tool-result] ok\n",
       {{"kind", "tool_result"}, {"tool_id", ""}}},
      {"stream-json", R"({"type":"tool_result","status":" ","output":""})", nullptr, ""},
      {"stream-json", R"({"type":"error"})", "notice", ""},
      {"stream-json", R"({"type":"error","error":"plain"})", "notice", "plain"},
      {"stream-json", R"({"type":"error","error":{"message":"","name":"n"}})", "notice", ""},
      {"stream-json", R"({"type":"error","error":{"data":{"message":"deep"},"name":"n"}})",
       "notice", "deep"},
      {"stream-json", R"({"type":"error","error":{"data":{"message":1},"name":"n"}})", "notice",
       "n"},
      {"stream-json", R"({"type":"error","error":[1]})", "notice", ""},
      {"stream-json", R"({"type":"result","status":"success"})", "succeeded", ""},
      {"stream-json", R"({"type":"result"})", nullptr, ""},
      {"stream-json", R"({"type":"result","status":"error"})", "error", "error"},
      {"stream-json", R"({"type":"result","status":"error","error":{"name":"E"}})", "error", "E"},
      {"stream-json", R"({"type":"result","status":"error","message":"m","error":"e"})", "error",
       "m"},
      {"stream-json", R"({"type":"message","role":"assistant","content":5})", nullptr, ""},
      {"stream-json", R"({"type":"tool_use","tool_name":"x","parameters":"no"})", nullptr, ""},
      // claude-json
      {"claude-json",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}})",
       "delta", "Hi"},
      {"claude-json",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}}})",
       nullptr, ""},
      {"claude-json",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":"x"}})", nullptr,
       ""},
      {"claude-json", R"({"type":"result","is_error":true,"result":"limit reached"})", "error",
       "limit reached"},
      {"claude-json", R"({"type":"result","is_error":"true","result":"limit reached"})", nullptr,
       ""},
      {"claude-json", R"({"type":"result","is_error":false,"result":"done"})", "succeeded", ""},
      {"claude-json", R"({"type":"result","result":"done"})", "succeeded", ""},
      // A line reads as its decoded object would: escapes decoded, a repeated key's last
      // value wins with everything under it, null reads empty, unnamed members are ignored
      // whatever they hold, and a mistyped named member anywhere spoils the line.
      {"claude-json",
       R"({"typ\u0065":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a\nb\u00e9\ud83d\ude00"}}})",
       "delta", "a\nb\u00e9\U0001F600"},
      {"claude-json", R"({"type":5,"type":"result","is_error":true,"result":"a","result":"b"})",
       "error", "b"},
      {"claude-json",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}},"event":{"type":"content_block_delta"}})",
       nullptr, ""},
      {"claude-json",
       R"({"type":"stream_event","event":{"delta":{"text":1}},"event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"y"}}})",
       "delta", "y"},
      {"claude-json",
       R"({"type":"result","is_error":true,"result":"r","event":null,"x":{"result":5,"type":[1]},"l":[{"result":1},[{"type":2}]]})",
       "error", "r"},
      {"claude-json",
       R"({"type":"result","is_error":true,"result":"r","event":{"delta":{"text":1}}})", nullptr,
       ""},
      {"claude-json", R"({"type":"result","is_error":true,"result":"r","event":[]})", nullptr, ""},
      {"claude-json", R"({"type":"result","is_error":1,"result":"r"})", nullptr, ""},
      {"claude-json", R"({"type":"result","is_error":true,"result":null})", "error", ""},
      {"opencode-json",
       R"({"type":"error","error":{"name":"N","data":{"message":"m"},"data":null}})", "error", "N"},
      {"opencode-json", R"({"type":"error","error":{"name":"N","data":"m"}})", nullptr, ""},
      // codex-json
      {"codex-json", R"({"type":"item.completed","item":{"type":"agent_message","text":"answer"}})",
       "delta", "answer"},
      {"codex-json",
       R"({"type":"item.completed","item":{"type":"agent_message","text":""},"delta":"top"})",
       "delta", "top"},
      {"codex-json", R"({"type":"item.completed","item":{"type":"reasoning","text":"t"}})", nullptr,
       ""},
      {"codex-json", R"({"type":"item.delta","item":{"delta":"d1"},"delta":"d2"})", "delta", "d1"},
      {"codex-json",
       R"({"type":"response.output_text.delta","content":[{"type":"refusal","text":"no"},{"type":"output_text","text":"c"}]})",
       "delta", "c"},
      {"codex-json",
       R"({"type":"item.updated","item":{"message":{"content":[{"type":"output_text","text":"m"}]}}})",
       "delta", "m"},
      {"codex-json", R"({"type":"item.updated"})", nullptr, ""},
      {"codex-json", R"({"type":"turn.failed","error":{"message":"quota"}})", "error", "quota"},
      {"codex-json", R"({"type":"turn.failed"})", "error", ""},
      {"codex-json", R"({"type":"error","message":"boom"})", "notice", "boom"},
      {"codex-json", R"({"type":"turn.completed","usage":{"output_tokens":3}})", "succeeded", ""},
      {"codex-json",
       R"({"type":"item.delta","content":[{"type":"output_text","text":1}],"delta":"d"})", nullptr,
       ""},
      // opencode-json
      {"opencode-json", R"({"type":"text","part":{"type":"text","text":"o"}})", "delta", "o"},
      {"opencode-json", R"({"type":"text","part":{"type":"tool","text":"o"}})", nullptr, ""},
      {"opencode-json",
       R"({"type":"error","error":{"name":"APIError","data":{"message":"bad key"}}})", "error",
       "bad key"},
      {"opencode-json", R"({"type":"error","error":{"name":"APIError"}})", "error", "APIError"},
      {"opencode-json", R"({"type":"error","error":{}})", "error", ""},
      // cline-json
      {"cline-json", R"({"type":"say","say":"text","text":"c"})", "delta", "c"},
      {"cline-json", R"({"type":"say","say":"error","message":"m"})", "notice", "m"},
      {"cline-json", R"({"type":"say","say":"error"})", nullptr, ""},
      {"cline-json", R"({"type":"completion","status":"error"})", "error", "cline task failed"},
      {"cline-json", R"({"type":"completion","status":"error","message":"m","error":"e"})", "error",
       "e"},
      {"cline-json", R"({"type":"completion","status":"ok"})", "succeeded", ""},
      {"cline-json", R"({"type":"completion"})", nullptr, ""},
      {"cline-json", R"({"type":"ask","ask":"api_req_failed","text":"t"})", "notice", "t"},
      {"cline-json", R"({"type":"ask","ask":"followup","text":"t"})", nullptr, ""},
      {"cline-json",
       R"({"type":"agent_event","event":{"type":"content_start","contentType":"text","text":"Hi ","accumulated":"Hi "}})",
       "delta", "Hi "},
      {"cline-json",
       R"({"type":"agent_event","event":{"type":"content_start","contentType":"reasoning","text":"hm"}})",
       nullptr, ""},
      {"cline-json",
       R"({"type":"agent_event","event":{"type":"content_end","contentType":"text","text":"Hi all"}})",
       nullptr, ""},
      {"cline-json", R"({"type":"run_result","finishReason":"completed","text":"Hi all"})",
       "succeeded", ""},
      {"cline-json", R"({"type":"run_result","finishReason":"error","text":"no route"})", "error",
       "no route"},
      {"cline-json", R"({"type":"run_result","finishReason":"max_iterations"})", "error",
       "cline run ended: max_iterations"},
      // Not an object, not JSON at all.
      {"cline-json", R"({"type":"say","say":"text","text":"c")", nullptr, ""},
      {"claude-json", R"({"type":"result","is_error":true,"result":"x"} trailing)", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.line.substr(0, 120));
    auto it = jsonEmitters().find(c.format);
    ASSERT_NE(it, jsonEmitters().end());
    EXPECT_EQ(it->second.emitter->Name(), c.format);
    emittedLine got = it->second.emitter->Emit(c.line);
    const std::string_view want = c.type ? c.type : "";
    const lineOutcome outcome = want == "error"       ? lineOutcome::failed
                                : want == "notice"    ? lineOutcome::notice
                                : want == "succeeded" ? lineOutcome::succeeded
                                                      : lineOutcome::none;
    EXPECT_EQ(got.outcome, outcome);
    const std::optional<runtime::RuntimeEvent>& ev = got.event;
    if (!c.type || want == "succeeded") {
      EXPECT_FALSE(ev.has_value());
      continue;
    }
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->type, want == "notice" ? "error" : want);
    EXPECT_EQ(ev->type == "delta" ? ev->delta : ev->error, c.text);
    EXPECT_EQ(ev->metadata, c.metadata);
  }
}

// Cline 3's --json lines as the released tools printed them: the text pieces stream once
// (not the whole text again), and a run that could not reach its model says why.
TEST(EmittersTest, ClineThreeRecordings) {
  auto run = [](const std::string& file) {
    std::ifstream in(std::string(VUMO_RECORDINGS) + "/" + file);
    EXPECT_TRUE(in) << file;
    std::string line, text, errors;
    const lineEmitter* cline = jsonEmitters().at("cline-json").emitter;
    while (std::getline(in, line)) {
      std::optional<runtime::RuntimeEvent> ev = cline->Emit(line).event;
      if (ev && ev->type == "delta") text += ev->delta;
      if (ev && ev->type == "error") errors += ev->error + "\n";
    }
    return std::pair{text, errors};
  };
  // 3.0.65, and 3.0.76, whose run ends by a call of its completion tool: the tool's lines
  // and its output in "done" and "run_result" are not the answer's text.
  for (const char* file : {"cline3-answer.jsonl", "cline3-submit.jsonl"}) {
    auto [text, errors] = run(file);
    EXPECT_EQ(text, "Hello from the stand-in model: the node streamed this answer.") << file;
    EXPECT_EQ(errors, "") << file;
  }
  auto [text, errors] = run("cline3-failed.jsonl");
  EXPECT_EQ(text, "");
  EXPECT_THAT(errors, ::testing::StartsWith("Cannot connect to API: Unable to connect."));
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
}

// Counts the events a drive of JSON lines emits.
struct countingSink : runtime::EventSink {
  std::vector<runtime::RuntimeEvent> events;
  Error Emit(const Context&, const runtime::RuntimeEvent& ev) override {
    events.push_back(ev);
    return Error();
  }
};

// A reader over a whole text, in pieces of at most `n` bytes per call.
readFunc TextReader(const std::string& input, size_t& at) {
  return [&input, &at](char* buf, size_t n) -> Result<size_t> {
    n = std::min(n, input.size() - at);
    std::memcpy(buf, input.data() + at, n);
    at += n;
    return n;
  };
}

// A run ends on the tool's last word: its verdict, or a notice nothing answered after. The
// released tools' lines (how each says its model refused, and how each answers once its
// model failed twice and was asked again) and the orders a notice can come in; no error
// line is streamed as an event.
TEST(EmittersTest, RunsEndOnTheToolsLastWord) {
  auto file = [](const std::string& name) {
    std::ifstream in(std::string(VUMO_RECORDINGS) + "/" + name);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string answer = "Hello from the stand-in model: the node streamed this answer.";
  const struct {
    const char* format;
    std::string lines;
    std::optional<std::string> failure;  // the tool's word that the run failed
    std::string text;                    // the answer streamed
  } cases[] = {
      {"claude-json", file("claude-2.1.351-failed.jsonl"), "API Error: 400 stand-in refuses", ""},
      {"claude-json", file("claude-2.1.351-retried.jsonl"), std::nullopt, answer},
      {"codex-json", file("codex-0.177.3-failed.jsonl"),
       R"({"error": {"message": "stand-in refuses", "type": "invalid_request_error", "code": null}})",
       ""},
      {"codex-json", file("codex-0.177.3-retried.jsonl"), std::nullopt, answer},
      {"opencode-json", file("opencode-1.19.5-failed.jsonl"), "stand-in refuses", ""},
      {"opencode-json", file("opencode-1.19.5-retried.jsonl"), std::nullopt, answer},
      {"cline-json", file("cline-3.0.76-failed.jsonl"), "stand-in refuses", ""},
      {"cline-json", file("cline-3.0.76-retried.jsonl"), std::nullopt, answer},
      // A retry notice, then the answer: recovered, with or without a verdict.
      {"codex-json",
       R"({"type":"error","message":"Reconnecting... 1/5"})"
       "\n"
       R"({"type":"item.completed","item":{"type":"agent_message","text":"ok"}})"
       "\n",
       std::nullopt, "ok"},
      {"stream-json",
       R"({"type":"error","error":"loop detected"})"
       "\n"
       R"({"type":"result","status":"success"})",
       std::nullopt, ""},
      // A notice that nothing answered after is the last word; so is one after the answer.
      {"codex-json", R"({"type":"error","message":"Reconnecting... 5/5"})", "Reconnecting... 5/5",
       ""},
      {"cline-json",
       R"({"type":"say","say":"text","text":"half"})"
       "\n"
       R"({"type":"ask","ask":"api_req_failed","text":"rate limited"})",
       "rate limited", "half"},
      // A verdict of failure stands whatever follows but a verdict of success.
      {"codex-json",
       R"({"type":"turn.failed","error":{"message":"quota"}})"
       "\n"
       R"({"type":"item.completed","item":{"type":"agent_message","text":"late"}})",
       "quota", "late"},
      {"claude-json",
       R"({"type":"result","is_error":true,"result":"first"})"
       "\n"
       R"({"type":"result","is_error":false,"result":"second"})",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.lines.substr(0, 80));
    const registeredEmitter& reg = jsonEmitters().at(c.format);
    size_t at = 0;
    countingSink sink;
    outputBuffer out(0);
    streamResult res = driveJSONLines(Context::Background(), TextReader(c.lines, at), sink, "r",
                                      out, *reg.emitter, reg.scanBufMax);
    ASSERT_TRUE(res.err.ok()) << res.err.message();
    EXPECT_EQ(res.toolFailure, c.failure);
    std::string text;
    for (const runtime::RuntimeEvent& ev : sink.events) {
      EXPECT_EQ(ev.type, "delta");
      text += ev.delta;
    }
    EXPECT_EQ(text, c.text);
  }
}

// What one line may cost is bounded whatever its shape: members a format does not read
// are dropped as they are read, and a line nesting deeper than any message, or keeping
// more values than any message has, is skipped without an event.
TEST(EmittersTest, OneLineCostsBoundedWhateverItsShape) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto list = [](size_t n, const std::string& element) {
    std::string out = "[";
    for (size_t i = 0; i < n; i++) out += (i ? "," : "") + element;
    return out + "]";
  };
  const struct {
    const char* format;
    std::string line;
    const char* delta;  // nullptr: no event
  } cases[] = {
      {"stream-json",
       R"({"type":"message","role":"assistant","content":"hi","junk":)" + list(200000, "{}") + "}",
       "hi"},
      {"stream-json",
       R"({"type":"message","role":"assistant","content":"hi","junk":)" + nested(200) + "}", "hi"},
      {"stream-json",
       R"({"type":"message","role":"assistant","content":"hi","junk":)" + nested(300) + "}",
       nullptr},
      {"stream-json", nested(1 << 20), nullptr},
      {"codex-json", R"({"type":"item.delta","item":{"delta":"hi","x":)" + nested(200) + "}}",
       "hi"},
      {"codex-json", R"({"type":"item.delta","item":{"delta":"hi","x":)" + nested(300) + "}}",
       nullptr},
      {"codex-json",
       R"({"type":"output_text.delta","content":)" +
           list(1000, R"({"type":"output_text","text":"hi"})") + "}",
       "hi"},
      {"codex-json", R"({"type":"output_text.delta","content":)" + list(5000, "{}") + "}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.line.substr(0, 80));
    std::optional<runtime::RuntimeEvent> ev =
        jsonEmitters().at(c.format).emitter->Emit(c.line).event;
    if (c.delta == nullptr) {
      EXPECT_FALSE(ev.has_value());
    } else {
      ASSERT_TRUE(ev.has_value());
      EXPECT_EQ(ev->delta, c.delta);
    }
  }
}

// Each format's longest line, as a run meets it: a line within the limit is read and the
// next line still yields its event; a line over it ends the reading with an error, and
// nothing after it is read.
TEST(EmittersTest, LineLimitsAndShortening) {
  const struct {
    const char* format;
    size_t limit;
    std::string deltaLine;
  } limits[] = {
      {"stream-json", 4 << 20, R"({"type":"message","role":"assistant","content":"hi"})"},
      {"claude-json", 8 << 20,
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"hi"}}})"},
      {"codex-json", 4 << 20, R"({"type":"item.delta","item":{"delta":"hi"}})"},
      {"opencode-json", 4 << 20, R"({"type":"text","part":{"type":"text","text":"hi"}})"},
      {"cline-json", 8 << 20, R"({"type":"say","say":"text","text":"hi"})"},
  };
  EXPECT_EQ(jsonEmitters().size(), std::size(limits));
  for (const auto& c : limits) {
    SCOPED_TRACE(c.format);
    const registeredEmitter& reg = jsonEmitters().at(c.format);
    for (size_t length : {c.limit - 1, c.limit + 1}) {
      // A line of `length` bytes that yields no event, then a line that yields "hi".
      const std::string input = Letters(length) + "\n" + c.deltaLine + "\n";
      ASSERT_EQ(input.find('\n'), length);
      size_t at = 0;
      readFunc read = TextReader(input, at);
      countingSink sink;
      outputBuffer out(0);
      streamResult res = driveJSONLines(Context::Background(), read, sink, "run-1", out,
                                        *reg.emitter, reg.scanBufMax);
      if (length < c.limit) {
        EXPECT_TRUE(res.err.ok()) << res.err.message();
        ASSERT_EQ(sink.events.size(), 1u);
        EXPECT_EQ(sink.events[0].delta, "hi");
      } else {
        EXPECT_EQ(res.err.message(), "line longer than " + std::to_string(c.limit) + " bytes");
        EXPECT_TRUE(sink.events.empty());
      }
    }
  }

  EXPECT_EQ(shortenText(" a \t b\n"), "a b");
  EXPECT_EQ(shortenText(Letters(180)), Letters(180));
  EXPECT_EQ(shortenText(Letters(181)), Letters(177) + "...");
  // The cut falls between characters, never inside one.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\u00e9";
  EXPECT_EQ(shortenText(accents), accents.substr(0, 176) + "...");
  EXPECT_EQ(shortenText("a" + accents), "a" + accents.substr(0, 176) + "...");
}

}  // namespace
}  // namespace vumo::adapters::cli
