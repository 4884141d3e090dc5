/*
 * Drives a sessionSink over the session of a test node and checks both places an event goes: the
 * console text and the message the edge receives. The echo cases pass no metrics and the stamping
 * test passes no console, so each looks at one side, while the link-loss test uses both to show
 * that they part ways when a send fails. Events carry run id "r1" unless a test overwrites it
 * before reading them back from the edge.
 */
#include "apps/node/internal/node/session_sink.h"

#include <gtest/gtest.h>

#include "apps/node/internal/node/node_test_support.h"

namespace vumo::node {
namespace {

using namespace testing;

runtime::RuntimeEvent Delta(const std::string& text) {
  auto ev = Event("r1", runtime::kEventDelta);
  ev.delta = text;
  return ev;
}
runtime::RuntimeEvent Complete(const std::string& message) {
  auto ev = Event("r1", runtime::kEventComplete);
  ev.message = message;
  return ev;
}
runtime::RuntimeEvent Failure(const std::string& error) {
  auto ev = Event("r1", runtime::kEventError);
  ev.error = error;
  return ev;
}

// The registry is declared ahead of the metrics because members are constructed in declaration
// order and the metrics are built from it.
class SessionSinkTest : public ::testing::Test {
 protected:
  // The events the sink counted as sent.
  double EventsSent() {
    for (const auto& family : registry.Collect()) {
      // Reads only the first series of the family, so the figure is the total only while the
      // counter has a single series.
      if (family.name == "vumo_node_events_sent_total") return family.metric.at(0).counter.value;
    }
    // A counter never falls below zero, so -1 marks a missing family and fails a comparison with 0
    // as well as one with 3.
    return -1;
  }

  edgeNode env{{}};
  prometheus::Registry registry;
  observability::RunMetrics metrics{registry};
};

// The console echo of event sequences: the streamed line is opened by the first delta
// text and closed (with a line feed only when missing) by the terminal events.
TEST_F(SessionSinkTest, ConsoleLinesFollowTheLineState) {
  struct Case {
    std::string name;
    std::vector<runtime::RuntimeEvent> events;
    std::string want;
  };
  // The text sits in delta while the generic echo prints message, which is why this event is
  // expected with an empty detail.
  auto reasoning = Event("r1", runtime::kEventReasoningDelta);
  reasoning.delta = "thinking";
  auto custom = Event("r1", "tool_call");
  custom.message = "ls -la \"x\"";
  // In the third case Complete("") resets the line state, so "b" gets a new tag; the empty delta
  // returns before touching that state, so the line still counts as unended and "cancelled" puts a
  // line feed first. In the fourth, "y" has no tag because the generic events left the streamed
  // line open.
  const Case cases[] = {
      {"deltas ending in a line feed, then complete: no extra empty line",
       {Delta("Hel"), Delta("lo\n"), Complete("done")},
       "[node-message] Hello\n[node-event] complete run_id=r1 detail=\"done\"\n"},
      {"delta without a line feed, then error: the line is closed first",
       {Delta("partial"), Failure("boom \"x\"\n")},
       "[node-message] partial\n[node-event] error run_id=r1 detail=\"boom \\\"x\\\"\\n\"\n"},
      {"deltas after complete open a new tagged line",
       {Event("r1", runtime::kEventStart), Delta("a"), Complete(""), Delta("b"), Delta(""),
        Event("r1", runtime::kEventCancelled)},
       "[node-event] start run_id=r1\n[node-message] a\n[node-event] complete run_id=r1 "
       "detail=\"\"\n[node-message] b\n[node-event] cancelled run_id=r1\n"},
      {"other types print generically and leave the streamed line open",
       {Delta("x"), reasoning, custom, Delta("y")},
       "[node-message] x[node-event] reasoning_delta run_id=r1 detail=\"\"\n"
       "[node-event] tool_call run_id=r1 detail=\"ls -la \\\"x\\\"\"\ny"},
      {"start closes no line",
       {Delta("x"), Event("r1", runtime::kEventStart), Delta("y")},
       "[node-message] x[node-event] start run_id=r1\n[node-message] y"},
      {"empty delta opens nothing",
       {Delta(""), Complete("ok")},
       "[node-event] complete run_id=r1 detail=\"ok\"\n"},
  };
  for (const auto& c : cases) {
    consoleBuffer console;
    // A new sink for each case, since the line state lives in the sink and an open line would leak
    // into the next expectation.
    sessionSink sink(*env.session, console.stream(), "node-1", "default", false, nullptr);
    for (const auto& ev : c.events) EXPECT_TRUE(sink.Emit(Context::Background(), ev).ok());
    EXPECT_EQ(console.Text(), c.want) << c.name;
  }
}

// Every event reaches the edge stamped by the sink; usage only when the event has it, and
// nothing of an earlier event carries over into a later one.
TEST_F(SessionSinkTest, EventsReachTheEdgeStamped) {
  sessionSink sink(*env.session, nullptr, "node-7", "conv-2", true, &metrics);
  auto withUsage = Complete("done");
  withUsage.run_id = "wire";
  withUsage.usage = runtime::UsageStats{5, 7};
  withUsage.metadata = {{"k", "v"}};
  // Sent before the event with usage, so that each later message has something to shed: the sink
  // writes all three into one reused message, and the delta text, usage and metadata must be gone
  // by the last.
  auto withoutUsage = Delta("text");
  withoutUsage.run_id = "wire";
  ASSERT_TRUE(sink.Emit(Context::Background(), withoutUsage).ok());
  ASSERT_TRUE(sink.Emit(Context::Background(), withUsage).ok());
  auto bare = Failure("late");
  bare.run_id = "wire";
  ASSERT_TRUE(sink.Emit(Context::Background(), bare).ok());

  // Waits for the event sent last; the count below relies on the two earlier ones having arrived
  // by then.
  ASSERT_TRUE(env.edge->WaitForEventType("wire", "error", kWait));
  auto events = env.edge->Events("wire");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type(), "delta");
  EXPECT_EQ(events[0].delta(), "text");
  EXPECT_FALSE(events[0].has_usage());
  EXPECT_EQ(events[1].type(), "complete");
  EXPECT_EQ(events[1].message(), "done");
  ASSERT_TRUE(events[1].has_usage());
  EXPECT_EQ(events[1].usage().input_tokens(), 5);
  EXPECT_EQ(events[1].usage().output_tokens(), 7);
  EXPECT_EQ(events[1].metadata().at("k"), "v");
  EXPECT_EQ(events[0].timestamp(), runtime::UnixNanos(withoutUsage.timestamp));
  EXPECT_EQ(events[1].timestamp(), runtime::UnixNanos(withUsage.timestamp));
  // Needs no wait of its own, as the sink counts an event inside Emit, right after its send
  // succeeds.
  EXPECT_EQ(EventsSent(), 3);
  EXPECT_EQ(events[2].error(), "late");
  // The sum is empty only when both fields are, so neither "text" nor "done" has survived.
  EXPECT_EQ(events[2].delta() + events[2].message(), "");
  EXPECT_FALSE(events[2].has_usage());
  EXPECT_TRUE(events[2].metadata().empty());
  for (const auto& ev : events) {
    EXPECT_EQ(ev.node_id(), "node-7");
    EXPECT_EQ(ev.session_id(), "conv-2");
    EXPECT_TRUE(ev.background());
  }
}

// After the link is lost the operator still sees the event, the adapter learns that it
// could not be sent, and it is not counted as sent.
TEST_F(SessionSinkTest, EmitAfterLinkLossEchoesAndReportsNotConnected) {
  consoleBuffer console;
  sessionSink sink(*env.session, console.stream(), "node-1", "default", false, &metrics);
  env.edge->DropLink();
  ASSERT_TRUE(env.edge->WaitForLinkClosed(0, kWait));
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The edge seeing the link closed does not mean the node's session has noticed, and an Emit made
  // too early might still succeed. The deadline keeps a session that stays alive from hanging the
  // test.
  while (env.session->IsAlive() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  Error err = sink.Emit(Context::Background(), Failure("late"));
  EXPECT_EQ(err.message(), "not connected");
  EXPECT_EQ(console.Text(), "[node-event] error run_id=r1 detail=\"late\"\n");
  EXPECT_EQ(EventsSent(), 0);
}

}  // namespace
}  // namespace vumo::node
