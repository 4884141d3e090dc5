#include "apps/node/internal/adapters/cli/persistent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/node/internal/adapters/cli/cli.h"
#include "apps/node/internal/adapters/cli/status/placement.h"
#include "apps/node/internal/runtime/run_cost.h"
#include "packages/base/process_test_support.h"

namespace vumo::adapters::cli {
namespace {

using runtime::RuntimeEvent;

const std::string kTools = VUMO_TEST_TOOLS;
const std::string kPipeTool = kTools + "/persistent-standin";
const std::string kClaudeTool = kTools + "/claude-standin";

struct recordingSink : runtime::EventSink {
  std::vector<RuntimeEvent> events;
  std::string refuse;  // events of this type are kept but reported unsent
  Error Emit(const Context&, const RuntimeEvent& ev) override {
    events.push_back(ev);
    return ev.type == refuse ? Error::New("not connected") : Error();
  }
  std::string deltas() const {
    std::string all;
    for (const auto& ev : events) {
      if (ev.type == runtime::kEventDelta) all += ev.delta;
    }
    return all;
  }
  const RuntimeEvent& last() const { return events.back(); }
};

CLIProfileConf pipeProfile(const std::string& mode, int64_t idleMS = 200) {
  return {.Command = kPipeTool,
          .Args = std::vector<std::string>{mode},
          .Persistent = true,
          .ResponseIdleTimeoutMS = idleMS};
}

runtime::ExecutionSpec runSpec(const std::string& prompt, const std::string& target = "t",
                               const std::string& session = "", const std::string& mode = "") {
  return {.run_id = "run-1",
          .target = target,
          .session_id = session,
          .session_mode = mode,
          .input = runtime::ValueMap{{"prompt", prompt}}};
}

struct runResult {
  Error err;
  recordingSink sink;
};

runResult run(persistentExecutor& ex, const CLIProfileConf& profile,
              const runtime::ExecutionSpec& spec, std::optional<Duration> limit = std::nullopt,
              const std::string& refuse = "") {
  runResult r;
  r.sink.refuse = refuse;
  Context ctx = Context::Background();
  CancelFunc cancel = [] {};
  if (limit) std::tie(ctx, cancel) = Context::WithTimeout(Context::Background(), *limit);
  r.err = ex.Execute(ctx, spec, profile, r.sink);
  cancel();
  return r;
}

TEST(PersistentPipeSession, RunsCompleteByIdleTimeOrMarker) {
  CLIProfileConf withMarker = pipeProfile("marker", 30000);
  withMarker.CompletionMarker.Line = "<<DONE>>";
  CLIProfileConf spaceMarker = pipeProfile("marker", 200);
  spaceMarker.CompletionMarker.Line = "<<DONE>> ";
  CLIProfileConf regexMarker = pipeProfile("marker", 30000);
  regexMarker.CompletionMarker.Regex = "DON";
  struct {
    std::string name;
    CLIProfileConf profile;
    std::string deltas, message;
    int64_t outputTokens;
  } cases[] = {
      {"idle", pipeProfile("echo"), "echo: one  two   three\n", "idle-timeout", 4},
      {"marker line", withMarker, "answer: one  two   three\n<<DONE>>\n", "completion-marker", 5},
      {"marker with a space", spaceMarker, "answer: one  two   three\n<<DONE>>\n", "idle-timeout",
       5},
      {"marker regex", regexMarker, "answer: one  two   three\n<<DONE>>\n", "completion-marker", 5},
  };
  for (const auto& c : cases) {
    persistentExecutor ex(nullptr, newPersistentTool);
    runResult r = run(ex, c.profile, runSpec("one  two   three"), std::chrono::seconds(20));
    ASSERT_TRUE(r.err.ok()) << c.name << ": " << r.err.message();
    EXPECT_EQ(r.sink.events.front().type, runtime::kEventStart) << c.name;
    EXPECT_EQ(r.sink.deltas(), c.deltas) << c.name;
    EXPECT_EQ(r.sink.last().type, runtime::kEventComplete) << c.name;
    EXPECT_EQ(r.sink.last().message, c.message) << c.name;
    ASSERT_TRUE(r.sink.last().usage.has_value());
    EXPECT_EQ(r.sink.last().usage->input_tokens, 3) << c.name;
    EXPECT_EQ(r.sink.last().usage->output_tokens, c.outputTokens) << c.name;
    EXPECT_TRUE(ex.Stop(Context::Background()).ok());
  }
}

TEST(PersistentPipeSession, SessionsAreKeyedByTargetAndSession) {
  persistentExecutor ex(nullptr, newPersistentTool);
  CLIProfileConf profile = pipeProfile("echo", 100);
  EXPECT_EQ(run(ex, profile, runSpec("a")).sink.deltas(), "echo: a\n");
  EXPECT_EQ(run(ex, profile, runSpec("b", "t", "default")).sink.deltas(), "echo: b\n");
  EXPECT_EQ(ex.Sessions().size(), 1u);
  EXPECT_EQ(run(ex, profile, runSpec("c", "t", "x", "create_if_missing")).sink.deltas(),
            "echo: c\n");
  EXPECT_EQ(ex.Sessions().size(), 2u);

  runResult missing = run(ex, profile, runSpec("d", "t", "y", "require_existing"));
  EXPECT_EQ(missing.err.message(),
            "cli adapter: no persistent session for target \"t\" session \"y\"");
  EXPECT_TRUE(missing.sink.events.empty());
  EXPECT_EQ(ex.Sessions().size(), 2u);

  auto gone = ex.Terminate(Context::Background(), "t", "y");
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  auto ended = ex.Terminate(Context::Background(), "t", "");
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(*ended);
  std::vector<sessionListEntry> left = ex.Sessions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].label(), "persistent:t/x");
  EXPECT_TRUE(ex.Stop(Context::Background()).ok());
  EXPECT_TRUE(ex.Sessions().empty());
}

TEST(PersistentPipeSession, ToolFailures) {
  persistentExecutor ex(nullptr, newPersistentTool);

  runResult exited = run(ex, pipeProfile("exit-mid"), runSpec("q"), std::chrono::seconds(20));
  EXPECT_EQ(exited.err.message(),
            "cli adapter: persistent session process exited: exit status 3, target=t, "
            "session=default, command=\"" +
                kPipeTool + " exit-mid\", recent output: \"partial answer\\n\"");
  EXPECT_EQ(exited.sink.last().type, runtime::kEventError);
  // Read from the kernel's accounting of the reaped process.
  EXPECT_TRUE(runtime::RunCostOf(exited.sink.last()).cpu_seconds.has_value());
  EXPECT_TRUE(ex.Sessions().empty());

  runResult quiet = run(ex, pipeProfile("quiet"), runSpec("q"), std::chrono::milliseconds(300));
  EXPECT_TRUE(quiet.err.Is(runtime::ErrRunCancelled()));
  EXPECT_EQ(quiet.sink.last().type, runtime::kEventCancelled);
  EXPECT_EQ(quiet.sink.last().message, "timeout");
  EXPECT_EQ(ex.Sessions().size(), 1u);  // the tool keeps running for the next run

  CLIProfileConf startupExit = pipeProfile("startup-exit");
  startupExit.StartupIdleTimeoutMS = 300;
  runResult early = run(ex, startupExit, runSpec("q", "early"));
  EXPECT_EQ(early.err.message(), "process exited during startup: starting\n");
  EXPECT_TRUE(early.sink.events.empty());

  runResult noCommand = run(ex, CLIProfileConf{.Persistent = true}, runSpec("q", "none"));
  EXPECT_EQ(noCommand.err.message(), "target \"none\" has no command");

  CLIProfileConf badRegex = pipeProfile("echo");
  badRegex.CompletionMarker.Regex = "(";
  runResult bad = run(ex, badRegex, runSpec("q", "bad"));
  EXPECT_EQ(bad.sink.last().type, runtime::kEventError);
  EXPECT_EQ(bad.err.message(), "cli adapter: " + bad.sink.last().error);
  EXPECT_EQ(bad.sink.last().error.rfind("completion_marker regex: ", 0), 0u);
  EXPECT_TRUE(ex.Stop(Context::Background()).ok());
}

// An event that cannot be written ends the run with the sink's error; the session stays,
// and the answer nobody heard does not reach its next run.
TEST(PersistentPipeSession, AnUnwrittenEventEndsTheRunButNotTheSession) {
  CLIProfileConf profile = pipeProfile("marker", 300);
  profile.CompletionMarker.Line = "<<DONE>>";
  for (std::string refuse : {"start", "delta"}) {
    SCOPED_TRACE(refuse);
    persistentExecutor ex(nullptr, newPersistentTool);
    runResult r = run(ex, profile, runSpec("first"), std::chrono::seconds(20), refuse);
    EXPECT_EQ(r.err.message(), "not connected");
    EXPECT_EQ(r.sink.last().type, refuse);
    runResult next = run(ex, profile, runSpec("second"), std::chrono::seconds(20));
    ASSERT_TRUE(next.err.ok()) << next.err.message();
    EXPECT_EQ(next.sink.deltas(), "answer: second\n<<DONE>>\n");
    EXPECT_EQ(ex.Sessions().size(), 1u);
    EXPECT_TRUE(ex.Stop(Context::Background()).ok());
  }
}

// A tool that never reads its input must not hold a run once the run's time is up, nor
// the executor's stop.
TEST(PersistentPipeSession, ToolThatNeverReads) {
  persistentExecutor ex(nullptr, newPersistentTool);
  runResult r = run(ex, pipeProfile("no-read"), runSpec(std::string(1 << 20, 'a')),
                    std::chrono::milliseconds(500));
  EXPECT_EQ(r.sink.last().type, runtime::kEventError);
  EXPECT_EQ(r.sink.last().error, "write prompt: context deadline exceeded");
  EXPECT_TRUE(ex.Stop(Context::Background()).ok());
}

// A tool that exits between runs stays in the table until a run notices: the next run
// fails to write its prompt, and the node goes on (a pipe without a reader raises no
// SIGPIPE here).
TEST(PersistentPipeSession, ToolGoneBetweenRuns) {
  persistentExecutor ex(nullptr, newPersistentTool);
  const std::string pidFile =
      ::testing::TempDir() + "persistent-standin-" + std::to_string(::getpid()) + ".pid";
  CLIProfileConf profile = pipeProfile("echo");
  profile.Env = std::vector<std::string>{"VUMO_STANDIN_PIDFILE=" + pidFile};
  runResult first = run(ex, profile, runSpec("one"), std::chrono::seconds(20));
  ASSERT_TRUE(first.err.ok()) << first.err.message();
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  std::remove(pidFile.c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(vumo::testing::GoneWithin(pid, std::chrono::seconds(20)));

  runResult second = run(ex, profile, runSpec("two"), std::chrono::seconds(20));
  EXPECT_EQ(second.sink.last().error, "write prompt: write: broken pipe");
  EXPECT_EQ(ex.Sessions().size(), 1u);
  EXPECT_TRUE(ex.Stop(Context::Background()).ok());
}

// What a run on a session cost is the run's own, not the session's so far: a run that
// burns half a CPU second and writes 50 MiB, then one on the same process that burns
// nothing. Without a control group the figure is the session process's own accounting;
// in one, the group's counters, and with a memory limit (which brings a memory group on a
// hybrid host) the group's peak started afresh for each run. The last run ends otherwise:
// cancelled, or killed by the memory limit, and its terminal event says what it cost too.
TEST(PersistentPipeSession, EachRunSaysWhatItCost) {
  constexpr uint64_t kMiB = 1 << 20;
  constexpr uint64_t kLimit = 160 * kMiB;
  struct {
    const char* name;
    bool contained;
    GroupLimits limits;
  } modes[] = {{"no control group", false, {}},
               {"control group", true, {}},
               {"control group with a memory limit", true, {.memory_max = kLimit}}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    std::shared_ptr<Containment> containment;
    if (mode.contained) {
      Result<std::shared_ptr<Containment>> c = Containment::Init(ContainmentMode::kAuto);
      ASSERT_TRUE(c.ok()) << c.error().message();
      if (!(*c)->Groups()) {
        std::printf("skipped (%s): no writable control group here: %s\n", mode.name,
                    (*c)->Reason().c_str());
        continue;
      }
      containment = *c;
      status::setProcessPlacement(containment, [&mode](const std::string&) { return mode.limits; });
    }
    const bool peakKnown = mode.limits.memory_max && containment->Mode() == "cgroup-v2+v1";
    persistentExecutor ex(nullptr, newPersistentTool);
    CLIProfileConf profile = pipeProfile("load", 300);
    profile.CompletionMarker.Regex = "^loaded: ";

    runtime::RunCost costs[2];
    const char* prompts[2] = {"0.5 50", "none"};
    for (int i = 0; i < 2; ++i) {
      runResult r = run(ex, profile, runSpec(prompts[i]), std::chrono::seconds(60));
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      ASSERT_EQ(r.sink.last().type, runtime::kEventComplete);
      EXPECT_EQ(r.sink.deltas(), std::string("loaded: ") + prompts[i] + "\n");
      costs[i] = runtime::RunCostOf(r.sink.last());
      EXPECT_EQ(costs[i].usage_source, runtime::kUsageFromWords);
      EXPECT_FALSE(costs[i].processes.has_value());  // no per-run count the kernel keeps
      ASSERT_TRUE(costs[i].cpu_seconds.has_value()) << i;
      if (peakKnown) {
        ASSERT_TRUE(costs[i].peak_memory_bytes.has_value()) << i;
      } else if (!mode.contained) {
        EXPECT_FALSE(costs[i].peak_memory_bytes.has_value()) << i;
      }
    }
    EXPECT_GE(*costs[0].cpu_seconds, 0.45);
    EXPECT_LT(*costs[0].cpu_seconds, 20);
    EXPECT_LT(*costs[1].cpu_seconds, 0.25) << "the first run's CPU counted again";
    if (costs[0].peak_memory_bytes && costs[1].peak_memory_bytes) {
      EXPECT_GE(*costs[0].peak_memory_bytes, 50 * kMiB);
      EXPECT_LT(*costs[0].peak_memory_bytes, kLimit);
      EXPECT_LT(*costs[1].peak_memory_bytes, 40 * kMiB) << "the first run's peak shown again";
    }

    if (mode.limits.memory_max) {
      // Past the limit: the session is killed, and the ended group's figures stand.
      runResult over = run(ex, profile, runSpec("0 400"), std::chrono::seconds(60));
      EXPECT_EQ(over.sink.last().type, runtime::kEventError);
      EXPECT_EQ(over.sink.last().error, "run killed: memory limit 160 MiB reached");
      runtime::RunCost cost = runtime::RunCostOf(over.sink.last());
      EXPECT_TRUE(cost.cpu_seconds.has_value());
      if (peakKnown) {
        ASSERT_TRUE(cost.peak_memory_bytes.has_value());
        EXPECT_GE(*cost.peak_memory_bytes, 100 * kMiB);
      }
    } else {
      // Cancelled while its child burns: the answer is drained, and the cost said.
      runResult cancelled = run(ex, profile, runSpec("1 0"), std::chrono::milliseconds(300));
      EXPECT_EQ(cancelled.sink.last().type, runtime::kEventCancelled);
      EXPECT_TRUE(runtime::RunCostOf(cancelled.sink.last()).cpu_seconds.has_value());
    }
    EXPECT_TRUE(ex.Stop(Context::Background()).ok());
    // Later tests in this binary start bare.
    status::setProcessPlacement(nullptr, {});
  }
}

CLIProfileConf claudeProfile(const std::string& trustOrder) {
  return {.Command = kClaudeTool,
          .Args = std::vector<std::string>{trustOrder},
          .Persistent = true,
          .Terminal = true,
          .ResponseIdleTimeoutMS = 500,
          .StartupIdleTimeoutMS = 4000};
}

// Today's trust screen selects "No, exit" first, and draws itself again a moment later
// with that selection afresh (a key sent before loses itself); the older one selected
// "Yes". Each must start a session, and a second run hands out only its own answer.
TEST(PersistentTerminalSession, ClaudeSessionStartsOnBothTrustOrdersAndAnswersEachRun) {
  for (std::string order : {"no-first", "no-first-redraw", "yes-first"}) {
    persistentExecutor ex(nullptr, newPersistentTool);
    CLIProfileConf profile = claudeProfile(order);
    auto started =
        ex.startProfileSession(Context::Background(), {"my-claude-tui", "default"}, profile);
    ASSERT_TRUE(started.ok()) << order << ": " << started.error().message();
    ex.adopt({"my-claude-tui", "default"}, *started);

    runResult first =
        run(ex, profile, runSpec("first question", "my-claude-tui"), std::chrono::seconds(30));
    ASSERT_TRUE(first.err.ok()) << order << ": " << first.err.message();
    EXPECT_EQ(first.sink.deltas(), "Hello from the stand-in: first question") << order;
    EXPECT_EQ(first.sink.last().message, "prompt-ready") << order;

    runResult second =
        run(ex, profile, runSpec("second question", "my-claude-tui"), std::chrono::seconds(30));
    ASSERT_TRUE(second.err.ok()) << order << ": " << second.err.message();
    EXPECT_EQ(second.sink.deltas(), "Hello from the stand-in: second question") << order;
    EXPECT_TRUE(ex.Stop(Context::Background()).ok());
  }
}

// Claude Code may draw nothing for seconds after it starts on a busy machine: the start-up
// quiet time counts from its first screen, so the trust screen is still answered and the
// first prompt is not typed into it.
TEST(PersistentTerminalSession, ClaudeSessionSlowToDrawItsFirstScreen) {
  persistentExecutor ex(nullptr, newPersistentTool);
  CLIProfileConf profile = claudeProfile("no-first-redraw");
  profile.StartupIdleTimeoutMS = 300;
  profile.Env = std::vector<std::string>{"CLAUDE_STANDIN_SLOW_START=1500"};
  auto started =
      ex.startProfileSession(Context::Background(), {"my-claude-tui", "default"}, profile);
  ASSERT_TRUE(started.ok()) << started.error().message();
  ex.adopt({"my-claude-tui", "default"}, *started);
  runResult r =
      run(ex, profile, runSpec("first question", "my-claude-tui"), std::chrono::seconds(30));
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.sink.deltas(), "Hello from the stand-in: first question");
  EXPECT_TRUE(ex.Stop(Context::Background()).ok());
}

// A stand-in Claude session that writes its process id to a file, for checking that
// closing a session ends its process.
struct claudeStandin {
  std::string pidFile;
  CLIProfileConf profile;

  explicit claudeStandin(const std::string& behaviour)
      : pidFile(::testing::TempDir() + "claude-standin-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter()++) + ".pid"),
        profile(claudeProfile("none")) {
    profile.Args = std::vector<std::string>{"none", behaviour};
    profile.Env = std::vector<std::string>{"VUMO_STANDIN_PIDFILE=" + pidFile};
    // Long enough for the interpreter to start on a loaded machine: a prompt typed before
    // the stand-in puts its terminal in raw mode is lost.
    profile.StartupIdleTimeoutMS = 2000;
  }

  // Starts the session ahead of the run, so that a run's time limit covers only the run.
  void start(persistentExecutor& ex, const std::string& target) const {
    auto started = ex.startProfileSession(Context::Background(), {target, "default"}, profile);
    ASSERT_TRUE(started.ok()) << started.error().message();
    ex.adopt({target, "default"}, *started);
  }
  ~claudeStandin() { std::remove(pidFile.c_str()); }

  pid_t pid() const {
    std::ifstream in(pidFile);
    pid_t p = 0;
    in >> p;
    return p;
  }
  // Whether the process is gone (or only waits to be reaped), within a generous wait.
  bool ended() const {
    pid_t p = pid();
    if (p <= 0) return false;
    for (int i = 0; i < 200; i++) {
      std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
      std::string pidField, comm, state;
      if (!(stat >> pidField >> comm >> state) || state == "Z") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// A prompt typed before the tool's input line is ready can be lost: once the run has been
// quiet for the idle time with the input line on screen and no answer begun, the prompt
// is typed once more, and only once.
TEST(PersistentTerminalSession, LostPromptIsTypedOnceMore) {
  struct {
    std::string behaviour;
    bool answered;
  } cases[] = {{"ignore:1", true}, {"ignore:2", false}};
  for (const auto& c : cases) {
    claudeStandin tool(c.behaviour);
    persistentExecutor ex(nullptr, newPersistentTool);
    tool.start(ex, "claude-tui");
    runResult r = run(ex, tool.profile, runSpec("lost question", "claude-tui"),
                      std::chrono::seconds(c.answered ? 30 : 4));
    if (c.answered) {
      ASSERT_TRUE(r.err.ok()) << c.behaviour << ": " << r.err.message();
      EXPECT_EQ(r.sink.deltas(), "Hello from the stand-in: lost question");
      EXPECT_EQ(r.sink.last().message, "prompt-ready");
    } else {
      // A second quiet period types nothing more: the run waits until its time is up.
      ASSERT_TRUE(r.err.Is(runtime::ErrRunCancelled())) << r.err.message();
      EXPECT_EQ(r.sink.deltas(), "");
      EXPECT_EQ(r.sink.last().message, "timeout");
    }
    EXPECT_TRUE(ex.Stop(Context::Background()).ok());
    EXPECT_TRUE(tool.ended()) << c.behaviour;
  }
}

// The session-limit screen ends the run as cancelled with the screen's text, and the
// session with it: the next run starts a fresh process.
TEST(PersistentTerminalSession, SessionLimitScreenEndsRunAndSession) {
  claudeStandin tool("session-limit");
  persistentExecutor ex(nullptr, newPersistentTool);
  tool.start(ex, "claude-tui");
  runResult r = run(ex, tool.profile, runSpec("one more", "claude-tui"), std::chrono::seconds(30));
  ASSERT_TRUE(r.err.Is(runtime::ErrRunCancelled())) << r.err.message();
  EXPECT_EQ(r.err.message(), "run cancelled: ⎿ You've hit your session limit · resets 3pm");
  EXPECT_EQ(r.sink.last().type, runtime::kEventCancelled);
  EXPECT_EQ(r.sink.last().message, "⎿ You've hit your session limit · resets 3pm");
  EXPECT_EQ(r.sink.deltas(), "");
  EXPECT_TRUE(ex.Sessions().empty());
  EXPECT_TRUE(tool.ended());
  EXPECT_TRUE(ex.Stop(Context::Background()).ok());
}

// What real Claude Code shows besides its answers: the bypass-permissions warning with
// "No, exit" selected (after the trust screen), terminal queries that nobody answers, and
// an answer that comes in blocks with pauses between them. The session starts, and each
// run hands out exactly its own answer, whole.
TEST(PersistentTerminalSession, BypassScreenTerminalQueriesAndAnswersInBlocks) {
  struct {
    std::string name, env;
    int64_t idleMS;
    std::string tail;  // what follows the answer's first line
  } cases[] = {
      {"bypass", "CLAUDE_STANDIN_BYPASS=1", 500, ""},
      {"queries", "CLAUDE_STANDIN_QUERIES=1", 500, ""},
      // The idle time is longer than any pause, even on a loaded machine: the pauses must
      // not end the run, however many reads the answer takes.
      {"blocks", "CLAUDE_STANDIN_BLOCKS=3:400", 3000,
       "\nBlock 2 of the answer\nBlock 3 of the answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claudeStandin tool("answer");
    tool.profile.Args = std::vector<std::string>{"no-first", "answer"};
    tool.profile.Env->push_back(c.env);
    tool.profile.ResponseIdleTimeoutMS = c.idleMS;
    persistentExecutor ex(nullptr, newPersistentTool);
    tool.start(ex, "claude-tui");
    for (std::string prompt : {"first question", "second question"}) {
      runResult r = run(ex, tool.profile, runSpec(prompt, "claude-tui"), std::chrono::seconds(30));
      ASSERT_TRUE(r.err.ok()) << prompt << ": " << r.err.message();
      EXPECT_EQ(r.sink.deltas(), "Hello from the stand-in: " + prompt + c.tail);
      EXPECT_EQ(r.sink.last().message, "prompt-ready");
    }
    EXPECT_TRUE(ex.Stop(Context::Background()).ok());
    EXPECT_TRUE(tool.ended());
  }
}

// Long and endless answers: ten thousand lines come out whole; an answer that never ends
// holds the run only until its time is up (the cancel drain gives up on a tool that never
// goes quiet), the session stays for the next run, and Stop ends the process.
TEST(PersistentTerminalSession, LongAndEndlessAnswers) {
  {
    claudeStandin tool("lines:10000");
    persistentExecutor ex(nullptr, newPersistentTool);
    tool.start(ex, "claude-tui");
    runResult r = run(ex, tool.profile, runSpec("long", "claude-tui"), std::chrono::seconds(60));
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    std::string want = "Hello from the stand-in: long";
    for (int i = 2; i <= 10000; i++) want += "\nLine " + std::to_string(i) + " of a long answer";
    std::string got = r.sink.deltas();
    auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(got == want) << "differs at byte " << diff.first - got.begin() << " of "
                             << got.size();
    EXPECT_EQ(r.sink.last().message, "prompt-ready");
    EXPECT_EQ(ex.Sessions().size(), 1u);
    EXPECT_TRUE(ex.Stop(Context::Background()).ok());
    EXPECT_TRUE(tool.ended());
  }
  {
    claudeStandin tool("flood");
    persistentExecutor ex(nullptr, newPersistentTool);
    tool.start(ex, "claude-tui");
    runResult r = run(ex, tool.profile, runSpec("flood", "claude-tui"), std::chrono::seconds(4));
    ASSERT_TRUE(r.err.Is(runtime::ErrRunCancelled())) << r.err.message();
    EXPECT_EQ(r.sink.last().type, runtime::kEventCancelled);
    EXPECT_EQ(r.sink.last().message, "timeout");
    EXPECT_EQ(r.sink.deltas().rfind("Hello from the stand-in: flood\nLine 2 of an answer", 0), 0u);
    EXPECT_EQ(ex.Sessions().size(), 1u);
    EXPECT_TRUE(ex.Stop(Context::Background()).ok());
    EXPECT_TRUE(ex.Sessions().empty());
    EXPECT_TRUE(tool.ended());
  }
}

// Answers longer than the screen, drawn as the released tool draws them on its alternate
// screen: the echoed prompt and the first lines go past the top long before the answer
// ends. Every line still comes out once, in order, and the next run starts clean.
TEST(PersistentTerminalSession, AnswersLongerThanTheScreen) {
  for (int lines : {150, 1000}) {
    claudeStandin tool("screen-lines:" + std::to_string(lines));
    persistentExecutor ex(nullptr, newPersistentTool);
    tool.start(ex, "claude-tui");
    runResult r =
        run(ex, tool.profile, runSpec("long answer", "claude-tui"), std::chrono::seconds(180));
    ASSERT_TRUE(r.err.ok()) << lines << ": " << r.err.message();
    auto answer = [&](const std::string& prompt) {
      std::string text = "Hello from the stand-in: " + prompt;
      for (int i = 2; i <= lines; i++) text += "\nLine " + std::to_string(i) + " of a long answer";
      return text;
    };
    std::string want = answer("long answer");
    std::string got = r.sink.deltas();
    auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(got == want) << lines << " lines differ at byte " << diff.first - got.begin()
                             << " of " << got.size() << ": ..."
                             << got.substr(std::max<ptrdiff_t>(0, diff.first - got.begin() - 80),
                                           160);
    EXPECT_EQ(r.sink.last().message, "prompt-ready") << lines;

    runResult next =
        run(ex, tool.profile, runSpec("after that", "claude-tui"), std::chrono::seconds(180));
    ASSERT_TRUE(next.err.ok()) << lines << ": " << next.err.message();
    EXPECT_TRUE(next.sink.deltas() == answer("after that"))
        << lines << ": " << next.sink.deltas().substr(0, 300);
    EXPECT_TRUE(ex.Stop(Context::Background()).ok());
  }
}

TEST(PersistentHelpers, CompleteLines) {
  LineSplitter buffer = markerLineSplitter();
  EXPECT_TRUE(consumeCompleteLines(buffer, "").empty());
  EXPECT_TRUE(consumeCompleteLines(buffer, "par").empty());
  EXPECT_EQ(consumeCompleteLines(buffer, "tial\r\r\nnext\nrest"),
            (std::vector<std::string>{"partial", "next"}));
  EXPECT_EQ(buffer.Held(), 4u);
  consumeCompleteLines(buffer, std::string(9000, 'x'));
  EXPECT_EQ(buffer.Held(), 8192u);
  EXPECT_EQ(consumeCompleteLines(buffer, "\n"), std::vector<std::string>{std::string(8192, 'x')});
}

}  // namespace
}  // namespace vumo::adapters::cli
