/*
 * Exercises the CLI front through its public calls, plus the free functions and the session entry
 * it shares with the executors. One small profile table serves most tests; it is chosen so that
 * Start opens nothing and the one run that does start is the plain `true` command. The usage tests
 * swap StatusChecker between calls on the same adapter, which works because it is read anew for
 * each command.
 */
#include "apps/node/internal/adapters/cli/cli.h"

#include <gtest/gtest.h>

namespace vumo::adapters::cli {
namespace {

using namespace std::chrono_literals;

// Counting is enough to tell a refused run, which must leave 0, from one that really started.
class countingSink : public runtime::EventSink {
 public:
  Error Emit(const Context&, const runtime::RuntimeEvent&) override {
    ++events;
    return Error();
  }
  int events = 0;
};

// Each entry covers a separate path: "zeta" is one-shot, "alpha" is persistent but cannot start,
// "codex" lacks resume arguments, "lazy" waits for its first run, and "Beta" has a mode in the
// wrong case, which makes it one-shot.
CLIProfiles Profiles() {
  CLIProfiles p;
  p["zeta"] = {.Command = "true"};
  p["alpha"] = {.Persistent = true, .Mode = "persistent-lazy"};  // no command
  p["codex"] = {.Command = "codex", .Persistent = true, .Mode = "codex-exec"};
  p["lazy"] = {.Command = "true", .Persistent = true, .Mode = "persistent-lazy"};
  p["Beta"] = {.Command = "true", .Mode = "Codex-Exec"};
  return p;
}

TEST(CLITest, CapabilitiesListTheProfilesInByteOrder) {
  // Passing no logger is allowed; the constructor puts a no-op one in its place.
  CLI cli(Profiles(), nullptr);
  EXPECT_EQ(cli.Name(), "cli");
  auto caps = cli.Capabilities(Context::Background());
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->adapter_name, "cli");
  EXPECT_EQ(caps->instance_key, "");
  // Byte order puts capitals first: "B" is 0x42 and "a" is 0x61, so "Beta" leads although it was
  // added last.
  EXPECT_EQ(caps->targets, (std::vector<std::string>{"Beta", "alpha", "codex", "lazy", "zeta"}));
}

// The pairs show which field decides: a named mode gives the same kind with or without the flag,
// while "persistent-lazy" and the empty mode follow the flag.
TEST(CLITest, ExecutorSelection) {
  struct Case {
    std::string mode;
    bool persistent;
    executorKind want;
  } cases[] = {
      {"codex-exec", false, executorKind::codexExec},
      {"codex-exec", true, executorKind::codexExec},
      {"antigravity-print", true, executorKind::antigravityPrint},
      {"opencode-sse", false, executorKind::opencodeSSE},
      {"persistent-lazy", true, executorKind::persistent},
      {"persistent-lazy", false, executorKind::oneShot},
      {"", true, executorKind::persistent},
      {"", false, executorKind::oneShot},
      {"Codex-Exec", false, executorKind::oneShot},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(executorFor({.Persistent = c.persistent, .Mode = c.mode}), c.want)
        << c.mode << " " << c.persistent;
  }
}

// The refusals come from three depths: the front's target lookup, the codex profile check and the
// persistent executor's missing command. None of them may send a start event first.
TEST(CLITest, RunsThatCannotStartEmitNothing) {
  CLI cli(Profiles(), nullptr);
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"nope", "cli adapter: unknown target \"nope\""},
      {"codex", "cli adapter: codex-exec mode requires resume_args in profile \"codex\""},
      {"alpha", "target \"alpha\" has no command"},
  };
  for (const auto& c : cases) {
    countingSink sink;
    Error err = cli.Execute(Context::Background(), {.run_id = "r", .target = c.target}, sink);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(sink.events, 0);
  }
  countingSink sink;
  // The same adapter still runs a valid target after the refusals. `true` prints nothing, so no
  // delta adds to the count.
  EXPECT_TRUE(cli.Execute(Context::Background(), {.run_id = "r", .target = "zeta"}, sink).ok());
  EXPECT_EQ(sink.events, 2);  // start, complete
}

TEST(CLITest, SessionListAndTermination) {
  CLI cli(Profiles(), nullptr);
  // Nothing is opened: "alpha" and "lazy" are lazy, and "codex" goes to the codex executor despite
  // its persistent flag. Were "alpha" eager, its missing command would make this fail.
  EXPECT_TRUE(cli.Start(Context::Background()).ok());
  runtime::CommandRequest req{
      .request_id = "q1", .type = "session_list", .adapter = "cli", .session_id = "default"};
  auto resp = cli.HandleCommand(Context::Background(), req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->request_id, "q1");
  EXPECT_EQ(resp->type, "session_list");
  // The whole map is compared, so a stray "session.0." key would fail the test too.
  EXPECT_EQ(resp->result, (runtime::TextMap{{"count", "0"}, {"sessions", ""}}));

  req.type = "capabilities";
  EXPECT_EQ(cli.HandleCommand(Context::Background(), req).error().message(),
            "cli adapter: unsupported command \"capabilities\"");

  // "ghost" has no profile, so the persistent executor is asked, and the empty session id is
  // reported as "default".
  EXPECT_EQ(cli.TerminateSession(Context::Background(), "ghost", "").message(),
            "cli adapter: no session \"default\" for target \"ghost\"");
  // This one is answered by the codex executor, which has had no run and so knows no "s1".
  EXPECT_EQ(cli.TerminateSession(Context::Background(), "codex", "s1").message(),
            "cli adapter: no session \"s1\" for target \"codex\"");
  EXPECT_TRUE(cli.Stop(Context::Background()).ok());

  sessionListEntry e{.mode = "codex-exec", .target = "codex", .sessionID = "default"};
  EXPECT_EQ(e.label(), "codex-exec:codex/default");
}

TEST(CLITest, UsageStatus) {
  CLI cli(Profiles(), nullptr);
  runtime::CommandRequest req{.request_id = "u", .type = "usage_status", .target = "zeta"};
  // Unset, the built-in probe answers: it knows no tool by this target or command.
  EXPECT_EQ(cli.HandleCommand(Context::Background(), req).error().message(),
            "status check not supported for target \"zeta\" (command \"true\")");
  req.target = "nope";
  EXPECT_EQ(cli.HandleCommand(Context::Background(), req).error().message(),
            "cli adapter: unknown target \"nope\"");
  // The valid target must be restored, since the checkers below expect "zeta" and would not be
  // reached with "nope".
  req.target = "zeta";

  struct Case {
    std::optional<runtime::AgentUsageStatus> status;
    // No value means that the "parse_status" key must be absent, not empty.
    std::optional<std::string> parseStatus;
  } cases[] = {
      {runtime::AgentUsageStatus{.raw_output = "screen"}, "raw_only"},
      {runtime::AgentUsageStatus{}, "empty"},
      {runtime::AgentUsageStatus{.weekly_limit = "40%"}, std::nullopt},
      {runtime::AgentUsageStatus{.metadata = {{"daily_label", "5h limit"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Capturing `c` by reference is sound because the checker is called within the same round and
    // replaced before the next call.
    cli.StatusChecker =
        [&](const Context&, const std::string& target,
            const CLIProfileConf& p) -> Result<std::optional<runtime::AgentUsageStatus>> {
      EXPECT_EQ(target, "zeta");
      EXPECT_EQ(p.Command, "true");
      return c.status;
    };
    auto resp = cli.HandleCommand(Context::Background(), req);
    ASSERT_TRUE(resp.ok());
    ASSERT_TRUE(resp->usage_status.has_value());
    auto it = resp->usage_status->metadata.find("parse_status");
    EXPECT_EQ(it == resp->usage_status->metadata.end() ? std::nullopt
                                                       : std::optional<std::string>(it->second),
              c.parseStatus);
  }
  // A success without a value differs from a failure: the front has to turn it into an error of
  // its own.
  cli.StatusChecker =
      [](const Context&, const std::string&,
         const CLIProfileConf&) -> Result<std::optional<runtime::AgentUsageStatus>> {
    return std::optional<runtime::AgentUsageStatus>();
  };
  EXPECT_EQ(cli.HandleCommand(Context::Background(), req).error().message(),
            "cli adapter: status checker returned nil result for target \"zeta\"");
  // A probe's error reaches the caller as it is, without the "cli adapter:" prefix.
  cli.StatusChecker = [](const Context&, const std::string&, const CLIProfileConf&)
      -> Result<std::optional<runtime::AgentUsageStatus>> { return Error::New("probe failed"); };
  EXPECT_EQ(cli.HandleCommand(Context::Background(), req).error().message(), "probe failed");
}

TEST(CLITest, SharedErrorHelpers) {
  auto [timed, c1] = Context::WithTimeout(Context::Background(), 1ms);
  // Waiting for the deadline to pass makes sure that Err() reports the timeout.
  timed.Wait();
  auto [cancelled, c2] = Context::WithCancel(Context::Background());
  c2();
  // The wrapped error shows that the cause is found beneath added text.
  EXPECT_EQ(cancelEventForContext(Wrap(timed.Err(), "x")), "timeout");
  EXPECT_EQ(cancelEventForContext(cancelled.Err()), "user-cancel");
  // Matching text alone does not make a user cancel; an error that is not the context's own falls
  // to "context-done".
  EXPECT_EQ(cancelEventForContext(Error::New("context canceled")), "context-done");

  EXPECT_FALSE(isAlreadyClosedError(Error()));
  EXPECT_TRUE(isAlreadyClosedError(Wrap(ErrFileClosed(), "read")));
  // Here the text does count: a message about a closed file is accepted without the original error
  // beneath it.
  EXPECT_TRUE(isAlreadyClosedError(Error::New("write |1: use of closed file")));
  EXPECT_FALSE(isAlreadyClosedError(Error::New("broken pipe")));
}

}  // namespace
}  // namespace vumo::adapters::cli
