/*
 * Tests of the mock adapter, run against a sink that records events in memory. Most cases call
 * Execute and then compare the recorded deltas, the usage counts and the returned error. The
 * sink's hook cancels a run right after a chosen event, and its fail_at refuses a chosen emission,
 * so both ways of ending early are reached without a second thread. The remaining cases call
 * extractPrompt, splitWords and Capabilities directly.
 */
#include "apps/node/internal/adapters/mock/mock.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace vumo::adapters::mock {
namespace {

using runtime::RuntimeEvent;

// Keeps every event with the steady time it arrived; can fail one emission and run a
// hook after each accepted event (to cancel a run at a chosen point).
class RecordingSink : public runtime::EventSink {
 public:
  Error Emit(const Context&, const RuntimeEvent& ev) override {
    // The number of events kept so far is the index of this emission. A refused event is not kept,
    // so the count stays put and a further emission would be refused too.
    if (static_cast<int>(events.size()) == fail_at) return Error::New("sink closed");
    events.push_back(ev);
    times.push_back(Clock::now());
    // The hook runs on the emitting thread before Emit returns, so a cancel made here is in force
    // before the adapter starts its pause.
    if (after_emit) after_emit(ev);
    return {};
  }

  // The text of the delta events alone, in order, so a test can compare the words without the
  // start and complete events around them.
  std::vector<std::string> Deltas() const {
    std::vector<std::string> out;
    for (const RuntimeEvent& ev : events) {
      if (ev.type == runtime::kEventDelta) out.push_back(ev.delta);
    }
    return out;
  }

  // The default of -1 equals no event count, so nothing is refused.
  int fail_at = -1;  // index of the emission that fails
  std::function<void(const RuntimeEvent&)> after_emit;
  std::vector<RuntimeEvent> events;
  // Parallel to events: times[i] is the steady-clock arrival of events[i], which makes differences
  // meaningful even if the wall clock is adjusted.
  std::vector<Clock::time_point> times;
};

runtime::ExecutionSpec specWithInput(runtime::ValueMap input) {
  return {.run_id = "run-1", .adapter = "mock", .target = "mock-echo", .input = std::move(input)};
}

TEST(MockTest, EchoesThePromptWordByWordAndCountsUsage) {
  Mock mock(nullptr);
  RecordingSink sink;

  Error err = mock.Execute(Context::Background(), specWithInput({{"prompt", "hello world"}}), sink);

  ASSERT_TRUE(err.ok()) << err.message();
  // One start, three deltas and one complete.
  ASSERT_EQ(sink.events.size(), 5u);
  EXPECT_EQ(sink.events.front().type, runtime::kEventStart);
  EXPECT_EQ(sink.Deltas(), (std::vector<std::string>{"echo: ", "hello ", "world "}));
  const RuntimeEvent& done = sink.events.back();
  EXPECT_EQ(done.type, runtime::kEventComplete);
  EXPECT_EQ(done.message, "mock execution complete");
  ASSERT_TRUE(done.usage.has_value());
  EXPECT_EQ(done.usage->input_tokens, 2);
  EXPECT_EQ(done.usage->output_tokens, 3);
  for (const RuntimeEvent& ev : sink.events) {
    EXPECT_EQ(ev.run_id, "run-1");
    EXPECT_NE(ev.timestamp.time_since_epoch().count(), 0);
  }
  // A pause follows each of the three deltas.
  EXPECT_GE(sink.times.back() - sink.times.front(), std::chrono::milliseconds(90));
}

TEST(MockTest, PromptsAndTheirWords) {
  struct Case {
    const char* name;
    std::optional<runtime::ValueMap> input;
    std::vector<std::string> deltas;
    int64_t input_tokens;
  };
  // Each expected list begins with "echo: " because the prefix is split along with the prompt. A
  // rendered object contains blanks of its own and is cut like any other text: "map[n:1e+06
  // prompt:7]" becomes two deltas and counts as two input words.
  const std::vector<Case> cases = {
      {"white space of any kind separates words",
       runtime::ValueMap{{"prompt", "  a\tb\n"}},
       {"echo: ", "a ", "b "},
       2},
      {"unicode white space separates words",
       runtime::ValueMap{{"prompt", "x\u3000y\u0085z\u00a0w"}},
       {"echo: ", "x ", "y ", "z ", "w "},
       4},
      {"no input", std::nullopt, {"echo: "}, 0},
      {"empty prompt", runtime::ValueMap{{"prompt", ""}}, {"echo: "}, 0},
      {"messages are rendered",
       runtime::ValueMap{{"messages", {{{"role", "user"}, {"content", "hi"}}}}},
       {"echo: ", "[map[content:hi ", "role:user]] "},
       2},
      {"a prompt that is not text falls back to the whole input",
       runtime::ValueMap{{"prompt", 7}, {"n", 1e6}},
       {"echo: ", "map[n:1e+06 ", "prompt:7] "},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mock mock(nullptr);
    RecordingSink sink;
    ASSERT_TRUE(mock.Execute(Context::Background(), {.run_id = "r", .input = c.input}, sink).ok());
    EXPECT_EQ(sink.Deltas(), c.deltas);
    ASSERT_TRUE(sink.events.back().usage.has_value());
    EXPECT_EQ(sink.events.back().usage->input_tokens, c.input_tokens);
    // Output usage includes the "echo: " delta, so even a run without input reports one output
    // token.
    EXPECT_EQ(sink.events.back().usage->output_tokens, static_cast<int64_t>(c.deltas.size()));
  }
}

TEST(MockTest, ExtractPromptRendersWhatIsNotAPrompt) {
  struct Case {
    runtime::ValueMap input;
    std::string want;
  };
  // The expected texts pin the plain rendering: keys come out sorted, 0.0001 and 123456 stay in
  // decimal form, and 1e-5 and 1234567 switch to an exponent. A text prompt is returned with its
  // blanks untouched, since trimming is not extractPrompt's work.
  const std::vector<Case> cases = {
      {{{"prompt", "  keep  as is "}}, "  keep  as is "},
      {{{"messages", "plain"}}, "plain"},
      {{{"messages", nullptr}}, "<nil>"},
      {{{"messages", {true, false, 0.5, 1e-5, 0.0001, 123456, 1234567}}},
       "[true false 0.5 1e-05 0.0001 123456 1.234567e+06]"},
      {{{"messages", {{{"b", {{"y", 2}}}, {"a", nlohmann::json::array()}}}}},
       "[map[a:[] b:map[y:2]]]"},
      {{{"other", "x"}, {"alpha", 3.25}}, "map[alpha:3.25 other:x]"},
      {runtime::ValueMap::object(), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractPrompt(c.input), c.want) << c.input.dump();
  }
}

TEST(MockTest, CancelAfterTheFirstDeltaEndsWithTheContextError) {
  // The pause after the delta ends with the cancel rather than running its course. A pause
  // that runs its course ends a whole pause after the cancel, every time; one that ends
  // with the cancel ends sooner, which a busy machine may hide in a few tries, never in
  // all twenty.
  bool endedSooner = false;
  for (int i = 0; i < 20 && !endedSooner; ++i) {
    Mock mock(nullptr);
    RecordingSink sink;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Clock::time_point cancelledAt;
    // The init-capture gives the lambda an ordinary reference to cancel, which is a structured
    // binding and not a plain variable.
    sink.after_emit = [&cancel = cancel, &cancelledAt](const RuntimeEvent& ev) {
      // The start event passes through the hook as well; cancelling there would end the run before
      // its first delta.
      if (ev.type != runtime::kEventDelta) return;
      cancelledAt = Clock::now();
      cancel();
    };

    Error err = mock.Execute(ctx, specWithInput({{"prompt", "one two three"}}), sink);

    endedSooner = Clock::now() - cancelledAt < kDeltaPause;
    EXPECT_TRUE(err.Is(ErrCanceled())) << err.message();
    // Start and one delta: the check before the second word ends the run, and no closing event
    // follows.
    ASSERT_EQ(sink.events.size(), 2u);
    EXPECT_EQ(sink.events[1].delta, "echo: ");
  }
  EXPECT_TRUE(endedSooner);
}

TEST(MockTest, CancelDuringTheLastPauseStillCompletes) {
  Mock mock(nullptr);
  RecordingSink sink;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  sink.after_emit = [&cancel = cancel](const RuntimeEvent& ev) {
    // The delta to match includes the blank that Execute appends to each word.
    if (ev.delta == "last ") cancel();
  };

  Error err = mock.Execute(ctx, specWithInput({{"prompt", "last"}}), sink);

  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(sink.events.back().type, runtime::kEventComplete);
}

TEST(MockTest, ASinkErrorEndsTheRunWithThatError) {
  // The prompt "a b" makes five emissions: start at 0, deltas at 1 to 3, complete at 4.
  for (int fail_at : {0, 2, 4}) {  // start, a delta, complete
    SCOPED_TRACE(fail_at);
    Mock mock(nullptr);
    RecordingSink sink;
    sink.fail_at = fail_at;
    Error err = mock.Execute(Context::Background(), specWithInput({{"prompt", "a b"}}), sink);
    EXPECT_EQ(err.message(), "sink closed");
    // The refused event is not recorded, so exactly fail_at events remain.
    EXPECT_EQ(sink.events.size(), static_cast<size_t>(fail_at));
  }
}

TEST(MockTest, CapabilitiesAndName) {
  Mock mock(nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // A cancelled context is tried too, because Capabilities must answer without looking at it.
  for (const Context& c : {Context::Background(), ctx}) {
    Result<runtime::Capabilities> caps = mock.Capabilities(c);
    ASSERT_TRUE(caps.ok());
    EXPECT_EQ(caps->adapter_name, "mock");
    EXPECT_EQ(caps->instance_key, "");
    EXPECT_EQ(caps->targets, (std::vector<std::string>{"mock-echo", "mock-stream"}));
  }
  EXPECT_EQ(mock.Name(), "mock");
}

TEST(MockTest, SplitWordsKeepsInvalidBytesInsideWords) {
  // The bytes e2 80 also begin U+2003, which is white space, but cut short they are an invalid
  // sequence and stay in the word. The blank after \xff also ends the hex escape, which would
  // otherwise take in the b.
  EXPECT_EQ(splitWords("a\xff b\xe2\x80"), (std::vector<std::string_view>{"a\xff", "b\xe2\x80"}));
  EXPECT_TRUE(splitWords(" \t\u2003 ").empty());
}

}  // namespace
}  // namespace vumo::adapters::mock
