#include "apps/node/internal/node/node.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>

#include "apps/node/internal/adapters/cli/cli.h"
#include "apps/node/internal/node/node_test_support.h"

namespace vumo::node {
namespace {

using namespace testing;

vumo::CancelRequest CancelMessage(const std::string& runID, int action) {
  vumo::CancelRequest c;
  c.set_run_id(runID);
  c.set_action(static_cast<vumo::CancelAction>(action));
  return c;
}

// The warnings "run request error" the session logged for `runID`.
std::vector<std::string> RunErrors(const edgeNode& env, const std::string& runID) {
  std::vector<std::string> out;
  for (const auto& e : env.logs.With("run request error")) {
    if (e.value("run_id", "") == runID) out.push_back(e.value("error", ""));
  }
  return out;
}

std::vector<std::string> Types(const std::vector<vumo::RunEvent>& events) {
  std::vector<std::string> out;
  for (const auto& ev : events) out.push_back(ev.type());
  return out;
}

// Concurrency 2 and three simultaneous requests: two execute on the mock, the third is
// recorded "rejected" and told so with exactly one error event.
TEST(NodeRunTest, ThirdSimultaneousRunIsRejectedByTheNodeLimit) {
  edgeNode env({.concurrency = 2});
  // Sixteen words of about 30 ms each: the runs overlap even on a loaded machine.
  const std::string prompt =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
      "fifteen sixteen";
  for (const char* id : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(env.edge->SendRun(RunMessage(id, "mock", prompt)).ok());
  }
  std::map<std::string, std::vector<std::string>> byStatus;
  for (const char* id : {"r1", "r2", "r3"}) {
    auto row = env.WaitForOutcome(id);
    ASSERT_TRUE(row.has_value()) << id;
    byStatus[row->Status].push_back(id);
  }
  ASSERT_EQ(byStatus["completed"].size(), 2u);
  ASSERT_EQ(byStatus["rejected"].size(), 1u);
  const std::string rejected = byStatus["rejected"][0];

  auto row = env.Row(rejected);
  EXPECT_EQ(row->Error, "concurrency limit exceeded (limit=2)");
  EXPECT_EQ(row->Adapter, "mock");
  EXPECT_EQ(row->SessionID, "default");
  EXPECT_TRUE(row->CompletedAt.has_value());

  for (const auto& id : byStatus["completed"]) {
    ASSERT_TRUE(env.edge->WaitForEventType(id, "complete", kWait));
    auto types = Types(env.edge->Events(id));
    EXPECT_EQ(types.front(), "start");
    EXPECT_EQ(types.back(), "complete");
    EXPECT_EQ(env.Row(id)->Error, "");
  }
  ASSERT_TRUE(env.WaitIdle());
  auto events = env.edge->Events(rejected);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type(), "error");
  EXPECT_EQ(events[0].error(), "concurrency limit exceeded (limit=2)");
  EXPECT_EQ(events[0].session_id(), "default");
  EXPECT_EQ(events[0].node_id(), "node-1");
  EXPECT_GT(events[0].timestamp(), 0);

  env.logs.WaitFor("run request error");
  EXPECT_EQ(RunErrors(env, rejected),
            std::vector<std::string>{"node: run " + rejected + ": concurrency limit exceeded"});
  auto limitLogs = env.logs.With("global concurrency limit exceeded");
  ASSERT_EQ(limitLogs.size(), 1u);
  EXPECT_EQ(limitLogs[0]["global_limit"], 2);
  EXPECT_EQ(limitLogs[0]["level"], "warn");

  // Every request's input was echoed; the rejected run printed nothing more.
  const std::string console = env.console.Text();
  size_t echoes = 0;
  for (size_t at = 0;
       (at = console.find("[edge-message] " + prompt + "\n", at)) != std::string::npos; ++at) {
    ++echoes;
  }
  EXPECT_EQ(echoes, 3u);
  EXPECT_EQ(console.find("run_id=" + rejected), std::string::npos);
}

// The adapter limit is kept per name as requested: the same instance named by its key
// and by its type is counted twice, and a refusal gives the global permit back.
TEST(NodeRunTest, AdapterLimitIsCountedPerRequestedName) {
  auto one = std::make_shared<blockingAdapter>("one", /*maxConcurrency=*/1);
  edgeNode env({.concurrency = 0, .adapters = {{"k1", "one", one}}});
  ASSERT_TRUE(env.edge->SendRun(RunMessage("a", "k1")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("a", "start", kWait));
  ASSERT_TRUE(env.edge->SendRun(RunMessage("b", "one")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("b", "start", kWait));
  ASSERT_TRUE(env.edge->SendRun(RunMessage("c", "k1")).ok());

  auto row = env.WaitForOutcome("c");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Status, "rejected");
  EXPECT_EQ(row->Error, "concurrency limit exceeded (limit=1)");
  auto limitLogs = env.logs.WaitFor("adapter concurrency limit exceeded");
  ASSERT_EQ(limitLogs.size(), 1u);
  EXPECT_EQ(limitLogs[0]["adapter"], "k1");
  EXPECT_EQ(limitLogs[0]["adapter_limit"], 1);
  env.logs.WaitFor("run request error");
  EXPECT_EQ(RunErrors(env, "c"),
            std::vector<std::string>{"node: run c: concurrency limit exceeded"});
  EXPECT_EQ(env.node->ActiveRuns(), 2);  // a and b; c's global permit went back
  EXPECT_EQ(one->Started(), 2);

  ASSERT_TRUE(env.edge->SendCancel(CancelMessage("a", vumo::CANCEL_ACTION_CANCEL_RUN)).ok());
  ASSERT_TRUE(env.edge->SendCancel(CancelMessage("b", vumo::CANCEL_ACTION_CANCEL_RUN)).ok());
  EXPECT_EQ(env.WaitForOutcome("a")->Status, "cancelled");
  EXPECT_EQ(env.WaitForOutcome("b")->Status, "cancelled");
  EXPECT_TRUE(env.WaitIdle());
}

// Each adapter's own limit as the node applies it: with as many runs executing as the
// adapter takes (runs that last until cancelled), one more is refused and told the limit.
TEST(NodeRunTest, AnAdaptersOwnLimitRefusesTheRunPastIt) {
  config::CLIProfiles profiles;
  profiles["waits"] = {.Command = "/bin/sh",
                       .Args = std::vector<std::string>{"-c", "exec sleep 600"}};
  edgeNode env(
      {.adapters = {{"cli", "cli", std::make_shared<adapters::cli::CLI>(profiles, nullptr)}}});
  std::string longPrompt;
  for (int i = 0; i < 2000; ++i) longPrompt += "w ";  // about a minute on the mock
  const struct {
    std::string adapter, target;
    int limit;
  } cases[] = {{"mock", "mock-echo", 16}, {"cli", "waits", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter);
    auto send = [&](const std::string& id) {
      vumo::RunRequest msg = RunMessage(id, c.adapter, longPrompt);
      msg.set_target(c.target);
      ASSERT_TRUE(env.edge->SendRun(msg).ok());
    };
    std::vector<std::string> ids;
    for (int i = 0; i < c.limit; ++i) {
      ids.push_back(c.adapter + "-" + std::to_string(i));
      send(ids.back());
    }
    for (const auto& id : ids) ASSERT_TRUE(env.edge->WaitForEventType(id, "start", kWait)) << id;

    const std::string extra = c.adapter + "-extra";
    send(extra);
    auto row = env.WaitForOutcome(extra);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->Status, "rejected");
    EXPECT_EQ(row->Error, "concurrency limit exceeded (limit=" + std::to_string(c.limit) + ")");
    // The refused run counts until its refusal has gone out, then no more.
    EXPECT_TRUE(env.WaitActive(c.limit));

    for (const auto& id : ids) {
      ASSERT_TRUE(env.edge->SendCancel(CancelMessage(id, vumo::CANCEL_ACTION_CANCEL_RUN)).ok());
    }
    for (const auto& id : ids) {
      auto ended = env.WaitForOutcome(id);  // each adapter reports a cancel its own way
      ASSERT_TRUE(ended.has_value()) << id;
      EXPECT_TRUE(ended->CompletedAt.has_value()) << id;
    }
    EXPECT_TRUE(env.WaitIdle());
  }
}

// A run's time limit ends its context; the row follows what the adapter returned.
TEST(NodeRunTest, TimeLimitEndsTheRunWithTheAdaptersOutcome) {
  auto reportsCancel = std::make_shared<blockingAdapter>("stops");
  auto reportsContext = std::make_shared<blockingAdapter>("fails", 0, /*reportContextError=*/true);
  edgeNode env(
      {.adapters = {{"stops", "stops", reportsCancel}, {"fails", "fails", reportsContext}}});
  struct Case {
    std::string id;
    std::string adapter;
    std::string prompt;
    std::string status;
    std::string error;
  };
  std::string longPrompt;
  for (int i = 0; i < 60; ++i) longPrompt += "word ";
  const Case runs[] = {
      {"t-cancel", "stops", "x", "cancelled", ""},
      {"t-fail", "fails", "x", "failed", "fails: context deadline exceeded"},
      {"t-mock", "mock", longPrompt, "failed", "context deadline exceeded"},
  };
  for (const auto& c : runs) {
    auto msg = RunMessage(c.id, c.adapter, c.prompt);
    msg.set_timeout_sec(1);
    ASSERT_TRUE(env.edge->SendRun(msg).ok());
  }
  for (const auto& c : runs) {
    auto row = env.WaitForOutcome(c.id);
    ASSERT_TRUE(row.has_value()) << c.id;
    EXPECT_EQ(row->Status, c.status) << c.id;
    EXPECT_EQ(row->Error, c.error) << c.id;
    ASSERT_TRUE(row->CompletedAt.has_value());
    EXPECT_GE(*row->CompletedAt - row->CreatedAt, std::chrono::milliseconds(990)) << c.id;
  }
  env.logs.WaitFor("run request error", 3);
  EXPECT_EQ(RunErrors(env, "t-cancel"), std::vector<std::string>{"stops: run cancelled"});
  EXPECT_EQ(RunErrors(env, "t-fail"), std::vector<std::string>{"fails: context deadline exceeded"});
  for (const auto& e : env.logs.With("run ended")) {
    EXPECT_EQ(e["level"], "warn");
    EXPECT_EQ(e["status"], e["run_id"] == "t-cancel" ? "cancelled" : "failed");
  }
  EXPECT_EQ(env.logs.With("run ended").size(), 3u);
  EXPECT_TRUE(env.WaitIdle());
}

// Cancels by run id, whatever the action other than terminate; unknown ids change
// nothing and are no error.
TEST(NodeCancelTest, CancelsRunsByIdAndIgnoresUnknownIds) {
  auto blocker = std::make_shared<blockingAdapter>("blocker");
  edgeNode env({.adapters = {{"blocker", "blocker", blocker}}});
  ASSERT_TRUE(env.edge->SendRun(RunMessage("c1", "blocker")).ok());
  ASSERT_TRUE(env.edge->SendRun(RunMessage("c2", "blocker")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("c1", "start", kWait));
  ASSERT_TRUE(env.edge->WaitForEventType("c2", "start", kWait));

  ASSERT_TRUE(env.edge->SendCancel(CancelMessage("nope", vumo::CANCEL_ACTION_CANCEL_RUN)).ok());
  EXPECT_TRUE(
      env.node->OnCancel(Context::Background(), *env.session, CancelMessage("nope", 1)).ok());
  ASSERT_TRUE(env.edge->SendCancel(CancelMessage("c1", vumo::CANCEL_ACTION_CANCEL_RUN)).ok());
  EXPECT_EQ(env.WaitForOutcome("c1")->Status, "cancelled");
  EXPECT_EQ(env.Row("c2")->Status, "running");
  EXPECT_TRUE(env.WaitActive(1));

  ASSERT_TRUE(env.edge->SendCancel(CancelMessage("c2", 7)).ok());  // unknown action
  EXPECT_EQ(env.WaitForOutcome("c2")->Status, "cancelled");
  ASSERT_TRUE(env.edge->WaitForEventType("c1", "cancelled", kWait));
  EXPECT_EQ(Types(env.edge->Events("c1")), (std::vector<std::string>{"start", "cancelled"}));
  EXPECT_TRUE(env.logs.With("cancel error").empty());

  std::set<std::string> actions;
  for (const auto& e : env.logs.With("cancel request")) actions.insert(e.value("action", ""));
  EXPECT_EQ(actions, (std::set<std::string>{"CANCEL_ACTION_CANCEL_RUN", "7"}));
  EXPECT_TRUE(env.WaitIdle());
}

TEST(NodeCancelTest, TerminateSessionGoesToTheAdaptersTerminator) {
  auto cmd = std::make_shared<commandAdapter>();
  edgeNode env({.adapters = {{"cmd", "cmd", cmd}}});
  auto terminate = [](const std::string& adapter, const std::string& session) {
    auto c = CancelMessage("", vumo::CANCEL_ACTION_TERMINATE_SESSION);
    c.set_adapter(adapter);
    c.set_target("tgt");
    c.set_session_id(session);
    return c;
  };
  auto direct = [&](const vumo::CancelRequest& c) {
    return env.node->OnCancel(Context::Background(), *env.session, c).message();
  };
  EXPECT_EQ(direct(terminate("mock", "")),
            "node: adapter \"mock\" does not support session termination");
  EXPECT_EQ(direct(terminate("ghost", "")), "node: adapter \"ghost\" not found");
  EXPECT_EQ(direct(terminate("cmd", "")), "");
  EXPECT_EQ(cmd->Terminated(), std::vector<std::string>{"tgt/default"});

  ASSERT_TRUE(env.edge->SendCancel(terminate("cmd", "s9")).ok());
  ASSERT_TRUE(env.edge->SendCancel(terminate("mock", "s9")).ok());
  auto errors = env.logs.WaitFor("cancel error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], "node: adapter \"mock\" does not support session termination");
  EXPECT_EQ(cmd->WaitTerminated(2), (std::vector<std::string>{"tgt/default", "tgt/s9"}));
}

// A request that names no adapter, or one that is not there, ends at once with the
// returned error and one "error" event naming it, and leaves no row: no adapter held it.
TEST(NodeRunTest, UnresolvableAdapterEndsInOneErrorEvent) {
  edgeNode env({});
  ASSERT_TRUE(env.edge->SendRun(RunMessage("e1", "")).ok());
  ASSERT_TRUE(env.edge->SendRun(RunMessage("e2", "ghost")).ok());
  env.logs.WaitFor("run request error", 2);
  const std::map<std::string, std::string> want = {
      {"e1", "node: resolve: router: adapter is required"},
      {"e2", "node: resolve: router: adapter \"ghost\" not found"}};
  // A later run's events arrive after anything the failed ones could have sent.
  ASSERT_TRUE(env.edge->SendRun(RunMessage("ok", "mock")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("ok", "complete", kWait));
  for (const auto& [id, text] : want) {
    EXPECT_EQ(RunErrors(env, id), std::vector<std::string>{text});
    EXPECT_FALSE(env.Row(id).has_value()) << id;
    auto events = env.edge->Events(id);
    ASSERT_EQ(events.size(), 1u) << id;
    EXPECT_EQ(events[0].type(), "error");
    EXPECT_EQ(events[0].error(), text);
  }
}

// Every run ends in exactly one terminal event, sent once its row is final and its
// permits are back: on a limit of 1, runs sent each the moment the previous one's end
// arrives are all admitted, and a cancelled mock run (whose adapter sends no terminal
// event) still ends in one that matches its row.
TEST(NodeRunTest, TerminalEventFollowsTheRecordedOutcome) {
  edgeNode env({.concurrency = 1});
  for (int i = 0; i < 20; ++i) {
    const std::string id = "c" + std::to_string(i);
    ASSERT_TRUE(env.edge->SendRun(RunMessage(id, "mock", "a")).ok());
    ASSERT_TRUE(env.edge->WaitForEventType(id, "complete", kWait)) << id;
    // The row was final before the event left.
    EXPECT_EQ(env.Row(id)->Status, "completed") << id;
  }

  // Sixty words of 30 ms each: the cancel lands long before the last.
  std::string words;
  for (int i = 0; i < 60; ++i) words += "w ";
  ASSERT_TRUE(env.edge->SendRun(RunMessage("x", "mock", words)).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("x", "delta", kWait));
  ASSERT_TRUE(env.edge->SendCancel(CancelMessage("x", 1)).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("x", "error", kWait));
  auto row = env.Row("x");
  EXPECT_EQ(row->Status, "failed");
  EXPECT_EQ(row->Error, "context canceled");
  ASSERT_TRUE(env.WaitIdle());
  // A later run's events come after anything more the cancelled one could send.
  ASSERT_TRUE(env.edge->SendRun(RunMessage("y", "mock", "a")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("y", "complete", kWait));
  auto events = env.edge->Events("x");
  int terminal = 0;
  for (const auto& ev : events) {
    if (ev.type() == "complete" || ev.type() == "error" || ev.type() == "cancelled") ++terminal;
  }
  EXPECT_EQ(terminal, 1);
  EXPECT_EQ(events.back().type(), "error");
  EXPECT_EQ(events.back().error(), "context canceled");
  EXPECT_TRUE(RunErrors(env, "c0").empty());
}

// A background run returns as soon as it has started and is still recorded, cancellable
// and stamped as background; Shutdown cancels what is left.
TEST(NodeRunTest, BackgroundRunsReturnAtOnceAndAreOwnedByTheNode) {
  auto blocker = std::make_shared<blockingAdapter>("blocker");
  edgeNode env({.adapters = {{"blocker", "blocker", blocker}}});
  auto bg = [](const std::string& id, const std::string& adapter) {
    auto msg = RunMessage(id, adapter);
    msg.set_background(true);
    msg.set_session_id("conv");
    return msg;
  };
  EXPECT_TRUE(
      env.node->OnRunRequest(Context::Background(), *env.session, bg("b1", "blocker")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("b1", "start", kWait));
  EXPECT_EQ(env.Row("b1")->Status, "running");
  EXPECT_TRUE(env.Row("b1")->Background);
  EXPECT_EQ(env.Row("b1")->SessionID, "conv");

  ASSERT_TRUE(env.edge->SendRun(bg("b2", "mock")).ok());
  EXPECT_EQ(env.WaitForOutcome("b2")->Status, "completed");
  for (const auto& ev : env.edge->Events("b2")) {
    EXPECT_TRUE(ev.background());
    EXPECT_EQ(ev.session_id(), "conv");
  }
  ASSERT_TRUE(env.edge->SendRun(bg("b3", "blocker")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("b3", "start", kWait));

  env.node->Shutdown();
  EXPECT_EQ(env.Row("b1")->Status, "cancelled");
  EXPECT_EQ(env.Row("b3")->Status, "cancelled");
  EXPECT_EQ(env.node->ActiveRuns(), 0);
  EXPECT_TRUE(RunErrors(env, "b1").empty());
}

// Two active runs with one id: the first's end must leave the second cancellable. The
// history keeps the first row, which the last run to end completes.
TEST(NodeRunTest, DuplicateRunIdKeepsTheLaterRunCancellable) {
  auto blocker = std::make_shared<blockingAdapter>("blocker");
  edgeNode env({.adapters = {{"blocker", "blocker", blocker}}});
  ASSERT_TRUE(env.edge->SendRun(RunMessage("dup", "mock", "a b c d")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("dup", "start", kWait));
  ASSERT_TRUE(env.edge->SendRun(RunMessage("dup", "blocker")).ok());
  auto starts = [](const std::vector<vumo::RunEvent>& events) {
    return std::count_if(events.begin(), events.end(),
                         [](const vumo::RunEvent& ev) { return ev.type() == "start"; });
  };
  ASSERT_TRUE(env.edge->WaitForEvents(
      "dup", [&](const auto& events) { return starts(events) == 2; }, kWait));
  ASSERT_TRUE(env.edge->WaitForEventType("dup", "complete", kWait));
  // The mock's run has ended once only the blocker holds a permit.
  ASSERT_TRUE(env.WaitActive(1));
  ASSERT_EQ(blocker->Started(), 1);

  ASSERT_TRUE(env.edge->SendCancel(CancelMessage("dup", vumo::CANCEL_ACTION_CANCEL_RUN)).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("dup", "cancelled", kWait));
  EXPECT_TRUE(env.WaitIdle());
  auto inserts = env.logs.With("store: insert run");
  ASSERT_EQ(inserts.size(), 1u);
  EXPECT_EQ(inserts[0]["run_id"], "dup");
  auto row = env.Row("dup");
  EXPECT_EQ(row->Adapter, "mock");
  EXPECT_EQ(row->Status, "cancelled");
}

// The stop that does not wait: once the link is closed, every run still executing
// (foreground and background) is recorded "cancelled" with "node stopped" and cancelled,
// its own end writes nothing over that, ended rows stay as they were, and a run that
// comes later is refused.
TEST(NodeStopTest, StopRecordsExecutingRunsAndRefusesLaterOnes) {
  auto blocker = std::make_shared<blockingAdapter>("blocker", 0, /*reportContextError=*/true);
  edgeNode env({.adapters = {{"blocker", "blocker", blocker}}});
  ASSERT_TRUE(env.edge->SendRun(RunMessage("done", "mock", "a b")).ok());
  ASSERT_EQ(env.WaitForOutcome("done")->Status, "completed");
  auto bg = RunMessage("bg", "blocker");
  bg.set_background(true);
  for (const auto& msg : {RunMessage("fg", "blocker"), bg}) {
    ASSERT_TRUE(env.edge->SendRun(msg).ok());
    ASSERT_TRUE(env.edge->WaitForEventType(msg.run_id(), "start", kWait));
  }

  ASSERT_FALSE(env.session->Close());
  EXPECT_EQ(env.node->StopRuns(), 2u);
  for (const char* id : {"fg", "bg"}) {
    auto row = env.Row(id);
    EXPECT_EQ(row->Status, "cancelled") << id;
    EXPECT_EQ(row->Error, "node stopped") << id;
    EXPECT_TRUE(row->CompletedAt.has_value()) << id;
  }
  // The runs were cancelled and end by themselves with "context canceled", which the
  // history does not take over.
  ASSERT_TRUE(env.WaitIdle());
  env.node->Wait();
  EXPECT_EQ(env.Row("fg")->Error, "node stopped");
  EXPECT_EQ(env.Row("bg")->Error, "node stopped");
  EXPECT_EQ(env.Row("done")->Status, "completed");
  EXPECT_EQ(env.logs.With("store: complete run").size(), 0u);

  Error late =
      env.node->OnRunRequest(Context::Background(), *env.session, RunMessage("late", "mock"));
  EXPECT_EQ(late.message(), "node: run late: node is stopping");
  EXPECT_TRUE(late.Is(ErrNodeStopping()));
  EXPECT_EQ(env.Row("late")->Status, "rejected");
  EXPECT_EQ(env.Row("late")->Error, "node is stopping");
  EXPECT_EQ(env.node->ActiveRuns(), 0);
}

// A drain refuses new runs with one "error" event and a "rejected" row while the
// executing ones go on to the edge, and says when none is left.
TEST(NodeStopTest, DrainRefusesNewRunsAndSignalsWhenTheLastOneEnds) {
  auto blocker = std::make_shared<blockingAdapter>("blocker");
  edgeNode env({.adapters = {{"blocker", "blocker", blocker}}});
  ASSERT_TRUE(env.edge->SendRun(RunMessage("busy", "blocker")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("busy", "start", kWait));

  env.node->BeginDrain();
  EXPECT_FALSE(env.node->Drained().Raised());
  ASSERT_TRUE(env.edge->SendRun(RunMessage("new", "mock")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("new", "error", kWait));
  auto events = env.edge->Events("new");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error(), "node is stopping");
  EXPECT_EQ(events[0].node_id(), "node-1");
  auto row = env.WaitForOutcome("new");
  EXPECT_EQ(row->Status, "rejected");
  EXPECT_EQ(row->Error, "node is stopping");
  EXPECT_FALSE(env.node->Drained().Raised());

  // The run still streams to the edge and records its own outcome.
  ASSERT_TRUE(env.edge->SendCancel(CancelMessage("busy", vumo::CANCEL_ACTION_CANCEL_RUN)).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("busy", "cancelled", kWait));
  EXPECT_TRUE(env.node->Drained().WaitFor(kWait));
  EXPECT_EQ(env.WaitForOutcome("busy")->Status, "cancelled");
  EXPECT_EQ(env.Row("busy")->Error, "");
}

// An adapter whose capabilities take a while (a model server asked over HTTP): the test
// holds the answer until it opens the gate. Its runs complete at once.
class slowCapabilitiesAdapter : public runtime::Adapter {
 public:
  Result<runtime::Capabilities> Capabilities(const Context&) override {
    asked.Raise();
    (void)gate.WaitFor(kWait);
    return runtime::Capabilities{.adapter_name = "slow", .targets = {"t"}};
  }
  Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                runtime::EventSink& sink) override {
    if (auto err = sink.Emit(ctx, Event(spec.run_id, runtime::kEventStart))) return err;
    return sink.Emit(ctx, Event(spec.run_id, runtime::kEventComplete));
  }
  std::string Name() const override { return "slow"; }

  Signal asked;
  Signal gate;
};

// A drain that begins while a run's adapter is still being asked for its capabilities
// waits for that run: it is either refused or run to its end, with its row and its one
// terminal event, and the drain ends only after that.
TEST(NodeStopTest, DrainBeginningDuringAdmissionWaitsForThatRun) {
  auto slow = std::make_shared<slowCapabilitiesAdapter>();
  edgeNode env({.adapters = {{"slow", "slow", slow}}});
  ASSERT_TRUE(env.edge->SendRun(RunMessage("caught", "slow")).ok());
  ASSERT_TRUE(slow->asked.WaitFor(kWait));

  env.node->BeginDrain();
  EXPECT_FALSE(env.node->Drained().Raised());
  EXPECT_EQ(env.node->ActiveRuns(), 1);
  slow->gate.Raise();

  ASSERT_TRUE(env.node->Drained().WaitFor(kWait));
  ASSERT_TRUE(env.edge->WaitForEventType("caught", "complete", kWait));
  EXPECT_EQ(Types(env.edge->Events("caught")), (std::vector<std::string>{"start", "complete"}));
  auto row = env.WaitForOutcome("caught");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Status, "completed");
}

// The stop cancels the executing runs and waits for them: each ends on its own task,
// records "cancelled" with "node stopped", and sends its one "cancelled" event while the
// link is still open. Runs after that are refused.
TEST(NodeStopTest, CancelRunsEndsEveryRunWithItsTerminalEvent) {
  auto blocker = std::make_shared<blockingAdapter>("blocker");
  edgeNode env({.adapters = {{"blocker", "blocker", blocker}}});
  auto bg = RunMessage("bg", "blocker");
  bg.set_background(true);
  for (const auto& msg : {RunMessage("fg", "blocker"), bg}) {
    ASSERT_TRUE(env.edge->SendRun(msg).ok());
    ASSERT_TRUE(env.edge->WaitForEventType(msg.run_id(), "start", kWait));
  }

  env.node->CancelRuns();
  ASSERT_TRUE(env.node->WaitRunsEnded(Clock::now() + kWait));
  for (const char* id : {"fg", "bg"}) {
    ASSERT_TRUE(env.edge->WaitForEventType(id, "cancelled", kWait)) << id;
    auto events = env.edge->Events(id);
    ASSERT_EQ(Types(events), (std::vector<std::string>{"start", "cancelled"})) << id;
    EXPECT_EQ(events.back().node_id(), "node-1");
    auto row = env.Row(id);
    EXPECT_EQ(row->Status, "cancelled") << id;
    EXPECT_EQ(row->Error, "node stopped") << id;
  }
  EXPECT_EQ(env.node->StopRuns(), 0u);  // nothing left to record

  ASSERT_TRUE(env.edge->SendRun(RunMessage("late", "mock")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("late", "error", kWait));
  EXPECT_EQ(env.edge->Events("late")[0].error(), "node is stopping");
}

// Runs arriving while the stop records the executing ones: whichever way each admission
// falls, no row is left "running" once the store closes.
TEST(NodeStopTest, NoRunAdmittedAroundTheStopIsLeftRunning) {
  // The first four runs are held until the stop cancels them, so the stop surely meets
  // executing runs; the others are short and keep permits turning over, so admissions
  // keep racing the stop.
  auto holds = std::make_shared<blockingAdapter>("holds");
  edgeNode env({.adapters = {{"holds", "holds", holds}}});
  std::atomic<bool> stopped{false};
  // Background runs, so that admissions keep coming right through the stop and a while
  // after it; each ends its row one way or another.
  std::thread sender([&] {
    int afterStop = 0;
    for (int i = 0; afterStop < 20; ++i) {
      if (stopped.load()) ++afterStop;
      auto msg = RunMessage("r" + std::to_string(i), i < 4 ? "holds" : "mock", "a b c d e f g h");
      if (i < 4) msg.set_target("t");
      msg.set_background(true);
      (void)env.node->OnRunRequest(Context::Background(), *env.session, msg);
    }
  });
  const auto until = Clock::now() + kWait;
  while (holds->Started() < 4 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(holds->Started(), 4);
  ASSERT_FALSE(env.session->Close());
  EXPECT_GE(env.node->StopRuns(), 4u);  // the held runs at least, recorded stopped
  stopped.store(true);
  ASSERT_FALSE(env.store->Close());
  sender.join();

  // Read as an operator would: a store opened now would correct such rows itself.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((env.dir + "/vumo.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT run_id FROM runs WHERE status='running'", -1, &st, nullptr),
      SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    ADD_FAILURE() << "left running: " << sqlite3_column_text(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Store failures are logged and never stop a run.
TEST(NodeRunTest, RunsGoOnWhenTheStoreFails) {
  edgeNode env({});
  ASSERT_TRUE(env.store->Close().ok());
  ASSERT_TRUE(env.edge->SendRun(RunMessage("s1", "mock")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("s1", "complete", kWait));
  EXPECT_EQ(env.logs.WaitFor("store: insert run").size(), 1u);
  EXPECT_EQ(env.logs.WaitFor("store: complete run").size(), 1u);
  EXPECT_TRUE(env.WaitIdle());
  EXPECT_EQ(Types(env.edge->Events("s1")),
            (std::vector<std::string>{"start", "delta", "delta", "delta", "complete"}));
}

}  // namespace
}  // namespace vumo::node
