#include "apps/node/internal/adapters/cli/oneshot.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include "apps/node/internal/adapters/cli/cli.h"
#include "packages/base/process_test_support.h"

namespace vumo::adapters::cli {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeEvent;
using vumo::testing::Alive;
using vumo::testing::GoneWithin;

const std::string kStandin = VUMO_AGENT_STANDIN;

// Keeps every event of a run.
class recordingSink : public runtime::EventSink {
 public:
  Error Emit(const Context&, const RuntimeEvent& ev) override {
    events.push_back(ev);
    if (after) after();
    return ev.type == refuse ? Error::New("not connected") : Error();
  }
  std::function<void()> after;  // runs after each event, to act at a chosen point
  std::string refuse;           // events of this type are kept but reported unsent
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }
  std::string deltas() const {
    std::string out;
    for (const auto& e : events) {
      if (e.type == "delta") out += e.delta;
    }
    return out;
  }
  const RuntimeEvent& last() const { return events.back(); }
  std::vector<RuntimeEvent> events;
};

runtime::ExecutionSpec Spec(std::optional<runtime::ValueMap> input) {
  return runtime::ExecutionSpec{.run_id = "run-1", .target = "tool", .input = std::move(input)};
}

runtime::ValueMap Prompt(const std::string& p) { return runtime::ValueMap{{"prompt", p}}; }

CLIProfileConf Standin(std::vector<std::string> steps, std::string format = "") {
  return CLIProfileConf{
      .Command = kStandin, .Args = std::move(steps), .OutputFormat = std::move(format)};
}

// The pid printed after `tag` in the run's output.
pid_t PidAfter(const std::string& text, const std::string& tag) {
  size_t at = text.find(tag);
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + tag.size()));
}

TEST(ExtractPromptTest, PromptOrPlainRenderingOfTheInput) {
  EXPECT_EQ(extractPrompt(std::nullopt), "");
  EXPECT_EQ(extractPrompt(runtime::ValueMap::object()), "map[]");
  EXPECT_EQ(extractPrompt(Prompt("  keep  as is ")), "  keep  as is ");
  EXPECT_EQ(extractPrompt(runtime::ValueMap{{"prompt", 3.0}, {"b", {{"c", nullptr}}}, {"a", 1e6}}),
            "map[a:1e+06 b:map[c:<nil>] prompt:3]");
}

TEST(OneShotTest, JSONLinesRunStreamsDeltasAndCompletesWithWordCounts) {
  recordingSink sink;
  Error err =
      executeOneShot(Context::Background(), Spec(Prompt("one two three")),
                     Standin({"say:not json", "err:noise", "echo-claude"}, "claude-json"), sink);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(sink.types(),
            (std::vector<std::string>{"start", "delta", "delta", "delta", "complete"}));
  EXPECT_EQ(sink.deltas(), "one two three ");
  const RuntimeEvent& done = sink.last();
  EXPECT_EQ(done.message, "cli execution complete");
  ASSERT_TRUE(done.usage.has_value());
  EXPECT_EQ(done.usage->input_tokens, 3);
  EXPECT_EQ(done.usage->output_tokens, 3);
  for (const auto& e : sink.events) {
    EXPECT_EQ(e.run_id, "run-1");
    EXPECT_NE(e.timestamp, runtime::Timestamp{});
  }
}

TEST(OneShotTest, PromptIsOneLastArgumentEvenWhenEmpty) {
  struct Case {
    std::optional<runtime::ValueMap> input;
    std::string out;
    int64_t words;
  } cases[] = {
      {Prompt("a b; $(c)"), "[x][a b; $(c)]", 3},
      {std::nullopt, "[x][]", 0},
      {runtime::ValueMap::object(), "[x][map[]]", 1},
  };
  for (const auto& c : cases) {
    recordingSink sink;
    CLIProfileConf p{.Command = "printf", .Args = std::vector<std::string>{"[%s]", "x"}};
    ASSERT_TRUE(executeOneShot(Context::Background(), Spec(c.input), p, sink).ok());
    EXPECT_EQ(sink.deltas(), c.out);
    EXPECT_EQ(sink.last().usage->input_tokens, c.words);
  }
}

TEST(OneShotTest, RawOutputIsForwardedOneEventPerReadOfAtMostAPipeFull) {
  recordingSink sink;
  // "text" is no JSON-lines format, so the JSON line is forwarded raw too.
  ASSERT_TRUE(executeOneShot(Context::Background(), Spec(Prompt("p")),
                             Standin({"bigline:300000", "echo-stream"}, "text"), sink)
                  .ok());
  std::string want = std::string(300000, 'a') + "\n" +
                     R"({"type":"message","role":"assistant","content":"p"})" + "\n";
  EXPECT_EQ(sink.deltas(), want);
  size_t deltas = 0;
  for (const auto& e : sink.events) {
    if (e.type != runtime::kEventDelta) continue;
    ++deltas;
    EXPECT_LE(e.delta.size(), kRawRead);
  }
  // 300,001 letters cannot pass in fewer than five reads of a pipe-full.
  EXPECT_GE(deltas, 5u);
  // The letters and the JSON line; a word cut by a read border counts once more.
  EXPECT_GE(sink.last().usage->output_tokens, 2);
}

TEST(OneShotTest, ChunksNeverSplitACharacter) {
  // A read's worth of ASCII bytes but one, then a two-byte character: the read border falls
  // inside it.
  std::string text = std::string(kRawRead - 1, 'x') + "\xC3\xA9" + "\xFF" + "end";
  recordingSink sink;
  CLIProfileConf p{.Command = "printf", .Args = std::vector<std::string>{"%s"}};
  ASSERT_TRUE(executeOneShot(Context::Background(), Spec(Prompt(text)), p, sink).ok());
  EXPECT_EQ(sink.deltas(), std::string(kRawRead - 1, 'x') + "\xC3\xA9" + "\xEF\xBF\xBD" + "end");
}

TEST(OneShotTest, FailureRows) {
  struct Case {
    std::string name;
    CLIProfileConf profile;
    std::vector<std::string> types;
    std::string eventError;  // prefix of the last event's Error
    std::string returned;    // prefix of the returned error
  } cases[] = {
      {"missing program",
       {.Command = "vumo-no-such-agent"},
       {},
       "",
       "cli adapter: start \"vumo-no-such-agent\": executable file not found in $PATH"},
      {"exit status",
       Standin({"say:partial", "err:it broke", "exit:2"}),
       {"start", "delta", "error"},
       "command failed: exit status 2 \u2014 it broke\n",
       "cli adapter: command exited with error: exit status 2"},
      // The tool's verdict of failure, with a clean exit: the same text on the one error
      // event and in the error, which the node records.
      {"verdict of failure",
       Standin({"echo-claude", R"(say:{"type":"result","is_error":true,"result":"limit reached"})"},
               "claude-json"),
       {"start", "delta", "error"},
       "limit reached",
       "limit reached"},
      {"verdict without text",
       Standin({R"(say:{"type":"turn.failed"})"}, "codex-json"),
       {"start", "error"},
       kToolFailedWithoutText,
       kToolFailedWithoutText},
      {"line over the format's limit",
       Standin({"bigline:5242880", "flood"}, "codex-json"),
       {"start", "error"},
       "read stdout: line longer than 4194304 bytes",
       "cli adapter: read stdout: line longer than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recordingSink sink;
    Error err = executeOneShot(Context::Background(), Spec(Prompt("p")), c.profile, sink);
    EXPECT_EQ(err.message().substr(0, c.returned.size()), c.returned) << err.message();
    if (c.returned == c.eventError) {
      EXPECT_EQ(err.message(), sink.last().error);
    }
    EXPECT_EQ(sink.types(), c.types);
    if (!c.eventError.empty()) {
      EXPECT_EQ(sink.last().error, c.eventError);
    }
  }
}

TEST(OneShotTest, LongLineWithinTheClaudeLimitIsOneDelta) {
  recordingSink sink;
  ASSERT_TRUE(executeOneShot(Context::Background(), Spec(Prompt("p")),
                             Standin({"bigclaude:5242880"}, "claude-json"), sink)
                  .ok());
  ASSERT_EQ(sink.types(), (std::vector<std::string>{"start", "delta", "complete"}));
  EXPECT_EQ(sink.events[1].delta.size(), 5242880u);
}

TEST(OneShotTest, StandardErrorInTheFailureEventIsABoundedTail) {
  recordingSink sink;
  std::string big(100000, 'e');
  Error err = executeOneShot(Context::Background(), Spec(Prompt("p")),
                             Standin({"err:" + big + "TAIL", "exit:1"}), sink);
  EXPECT_FALSE(err.ok());
  const std::string& text = sink.last().error;
  EXPECT_LT(text.size(), kStderrTail + 200);
  EXPECT_NE(text.find("[standard error cut to its last 65536 of 100005 bytes]"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 5), "TAIL\n");
}

TEST(OneShotTest, ContextEndKillsTheToolAndItsHelpers) {
  // A cancel comes once the tool has printed every process id. A time limit cannot wait
  // for them: one that passed before they were printed tells nothing, and the case is
  // tried again with twice the time.
  for (bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "time limit" : "cancel");
    std::string deltas;
    for (Duration limit = 1500ms; limit <= 48s; limit *= 2) {
      auto [ctx, cancel] = deadline ? Context::WithTimeout(Context::Background(), limit)
                                    : Context::WithCancel(Context::Background());
      recordingSink sink;
      if (!deadline) {
        sink.after = [&sink, c = cancel] {
          if (sink.deltas().find("setsid-helper-pid ") != std::string::npos) c();
        };
      }
      auto began = Clock::now();
      Error err = executeOneShot(
          ctx, Spec(Prompt("p")),
          Standin({"pid", "helper", "setsid-helper", "ignore-term", "sleep:60"}), sink);
      // Not held by the helper that left the group and keeps the output open.
      EXPECT_LT(Clock::now() - began, limit + 30s);
      EXPECT_TRUE(err.Is(runtime::ErrRunCancelled()));
      EXPECT_EQ(sink.last().type, "cancelled");
      EXPECT_EQ(sink.last().message, deadline ? "timeout" : "user-cancel");
      deltas = sink.deltas();
      if (deltas.find("setsid-helper-pid ") != std::string::npos) break;
    }
    pid_t tool = PidAfter(deltas, "tool-pid ");
    pid_t helper = PidAfter(deltas, "helper-pid ");
    pid_t away = PidAfter(deltas, "setsid-helper-pid ");
    ASSERT_GT(tool, 0);
    ASSERT_GT(helper, 0);
    ASSERT_GT(away, 0);
    EXPECT_TRUE(GoneWithin(tool, 10s));
    EXPECT_TRUE(GoneWithin(helper, 10s));
    // What the node does with a helper that left the run's process group with setsid: the
    // kill of the group cannot reach it, so it is left running. The test ends it.
    EXPECT_TRUE(Alive(away));
    ::kill(away, SIGKILL);
    EXPECT_TRUE(GoneWithin(away, 10s));
  }
}

// An event that cannot be written ends the run at once with the sink's error: the tool is
// killed rather than left working for nobody, and nothing more is emitted.
TEST(OneShotTest, AnUnwrittenEventEndsTheRunAndTheTool) {
  for (std::string refuse : {"start", "delta"}) {
    SCOPED_TRACE(refuse);
    for (std::string format : {"", "claude-json"}) {
      recordingSink sink;
      sink.refuse = refuse;
      auto began = Clock::now();
      Error err = executeOneShot(Context::Background(), Spec(Prompt("p")),
                                 Standin({"pid", "echo-claude", "sleep:60"}, format), sink);
      EXPECT_LT(Clock::now() - began, 30s);
      EXPECT_EQ(err.message(), "not connected");
      EXPECT_EQ(sink.last().type, refuse);
      if (refuse == "delta" && format.empty()) {
        pid_t tool = PidAfter(sink.deltas(), "tool-pid ");
        ASSERT_GT(tool, 0);
        EXPECT_TRUE(GoneWithin(tool, 10s));
      }
    }
  }
}

TEST(OutputBufferTest, KeepsHeadAndTailWithinItsBudget) {
  outputBuffer none(0);
  none.append("abc");
  EXPECT_EQ(none.text(), "");
  outputBuffer small(8);
  small.append("abc");
  small.append("de");
  EXPECT_EQ(small.text(), "abcde");
  outputBuffer cut(8);
  for (char c = 'a'; c <= 'z'; ++c) cut.append(std::string(1, c));
  EXPECT_EQ(cut.text(), "abcd\n[18 bytes of output not kept]\nwxyz");
}

TEST(ExecuteCommandTest, ReturnsOutputTextWithinTheBudget) {
  recordingSink sink;
  CLIProfileConf p = Standin({});
  commandResult r =
      executeCommand(Context::Background(), {"say:session id: abc", "err:on stderr", "x"}, "x",
                     sink, Spec(Prompt("x")), p, 1 << 20);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.output, "session id: abc\non stderr\n");
}

}  // namespace
}  // namespace vumo::adapters::cli
