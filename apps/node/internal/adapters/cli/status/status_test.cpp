// The checkers driven against stand-in tools (testdata/standin-status-tool.sh) on real
// pseudo-terminals. Every check is followed by a look at the stand-in's process group:
// nothing it started may survive the check.
#include "apps/node/internal/adapters/cli/status/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace vumo::adapters::cli::status {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

config::CLIProfileConf profile(const std::string& command) {
  config::CLIProfileConf p;
  p.Command = command;
  return p;
}

class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Helpers a killed stand-in leaves behind are re-parented to this process, so the
    // test can reap them and tell a dead group from one that is still running.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    char dir[] = "/tmp/vumo-status-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A program named `name` that runs the stand-in in `mode` (see the stand-in's header),
  // writing each line it reads to `heard` when that is given.
  std::string tool(const std::string& name, const std::string& mode,
                   const std::string& heard = "") {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nSTANDIN_STATUS_HEARD='" << heard << "' exec "
                        << VUMO_STATUS_TESTDATA << "/standin-status-tool.sh '" << mode << "' '"
                        << pidFile() << "' \"$@\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::string pidFile() const { return dir_ + "/pid"; }

  // The stand-in's process group: its pid, as it wrote it.
  pid_t group() {
    std::ifstream in(pidFile());
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // True once no process of the stand-in's group is left (zombies handed to us reaped).
  bool groupGone() {
    const pid_t pgid = group();
    if (pgid <= 0) return false;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
      }
      if (::kill(-pgid, 0) < 0 && errno == ESRCH) return true;
    }
    return false;
  }

  Result<UsageStatus> check(const std::string& target, const std::string& command,
                            Duration limit = 60s) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
    Result<UsageStatus> r = CheckUsage(ctx, target, profile(command));
    cancel();
    return r;
  }

  std::string dir_;
};

TEST(NewChecker, ChoosesByTargetThenCommandName) {
  enum Kind { kCodex, kClaude, kAgy };
  struct Case {
    std::string target, command;
    Kind kind;
    std::string program;
  };
  const Case cases[] = {
      {"codex", "", kCodex, "codex"},
      {"work", "/opt/tools/codex", kCodex, "/opt/tools/codex"},
      {"claude-tui", "/usr/bin/codex", kCodex, "/usr/bin/codex"},  // Codex is tried first
      {"claude-tui", "", kClaude, "claude"},
      {"claude", "my-claude", kClaude, "my-claude"},
      {"work", "claude", kClaude, "claude"},
      {"antigravity", "", kAgy, "agy"},
      {"work", "/usr/local/bin/agy", kAgy, "/usr/local/bin/agy"},
      {"work", "antigravity", kAgy, "antigravity"},
  };
  for (const Case& c : cases) {
    auto checker = NewChecker(c.target, profile(c.command));
    ASSERT_TRUE(checker.ok()) << c.target << " " << c.command;
    Checker* got = checker->get();
    EXPECT_EQ(c.kind == kCodex, dynamic_cast<CodexChecker*>(got) != nullptr) << c.target;
    EXPECT_EQ(c.kind == kClaude, dynamic_cast<ClaudeChecker*>(got) != nullptr) << c.target;
    EXPECT_EQ(c.kind == kAgy, dynamic_cast<AntigravityChecker*>(got) != nullptr) << c.target;
    EXPECT_EQ(got->Command(), c.program);
  }
  for (auto [target, command] : {std::pair{"Codex", "codex-cli"}, std::pair{"ollama", ""},
                                 std::pair{"work", "/usr/bin/Claude"}}) {
    auto checker = NewChecker(target, profile(command));
    ASSERT_FALSE(checker.ok());
    EXPECT_EQ(checker.error().message(),
              fmt::format("status check not supported for target \"{}\" (command \"{}\")", target,
                          command));
  }
}

TEST_F(CheckerTest, CodexScreens) {
  // Today's start screen, the older one, the update prompt (answered with "2"), a box that
  // asks for a refresh, and a helper process left running: each ends with the limits read
  // and nothing left behind.
  for (std::string mode :
       {"codex", "codex,oldready", "codex,update,slow", "codex,refresh,linger"}) {
    Result<UsageStatus> r = check("codex", tool("codex", mode));
    ASSERT_TRUE(r.ok()) << mode << ": " << r.error().message();
    EXPECT_EQ(r->DailyLimit, "72%") << mode;
    EXPECT_EQ(r->DailyResetTime, "14:05") << mode;
    EXPECT_EQ(r->WeeklyLimit, "15%") << mode;
    EXPECT_EQ(r->WeeklyResetTime, "09:00 on 20 Dec") << mode;
    if (mode.find("refresh") != std::string::npos) {
      // Only what came after the second /status counts.
      EXPECT_THAT(r->RawOutput, ::testing::Not(HasSubstr("refresh requested"))) << mode;
    }
    EXPECT_TRUE(groupGone()) << mode;
  }
}

// An API-key login's box has no limit lines: the box is the answer, said to report no
// limits, with no error; a start screen that still says "loading" (and loses keys) is
// waited out first, and a "/status" that the tool lost is typed again until one is
// answered (the first two are lost on Codex's very first start).
TEST_F(CheckerTest, CodexBoxWithoutLimitLines) {
  for (std::string mode : {"codex,limitless", "codex,limitless,loading",
                           "codex,limitless,losefirst", "codex,limitless,losetwo"}) {
    Result<UsageStatus> r = check("codex", tool("codex", mode));
    ASSERT_TRUE(r.ok()) << mode << ": " << r.error().message();
    EXPECT_EQ(r->DailyLimit, "") << mode;
    EXPECT_THAT(r->RawOutput, HasSubstr("Token usage:")) << mode;
    EXPECT_EQ(r->Metadata["limits_reported"], "false") << mode;
    EXPECT_TRUE(groupGone()) << mode;
  }
}

// A command that waits for Codex's background server to start is waited for, not typed
// again: a second command would cancel the first.
TEST_F(CheckerTest, CodexStatusWaitingForStartupIsNotTypedAgain) {
  const std::string heard = dir_ + "/heard";
  Result<UsageStatus> r = check("codex", tool("codex", "codex,limitless,startup", heard));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(r->RawOutput, HasSubstr("Token usage:"));
  std::ifstream in(heard);
  std::string line, lines;
  while (std::getline(in, line)) lines += line + ";";
  EXPECT_EQ(lines, "/status;/exit;");
  EXPECT_TRUE(groupGone());
}

// A folder the tool does not trust yet: the trust dialog (drawn again a moment after it
// first shows, with "No, exit" selected afresh) is passed before the panel is asked for.
TEST_F(CheckerTest, ClaudePassesTheTrustDialog) {
  Result<UsageStatus> r = check("claude", tool("claude", "claude,trust"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->DailyLimit, "88%");
  EXPECT_TRUE(groupGone());
}

TEST_F(CheckerTest, ClaudeUsagePanelEndsCollectionOnceBothLimitsParse) {
  const auto start = std::chrono::steady_clock::now();
  Result<UsageStatus> r = check("claude", tool("claude", "claude,linger"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->DailyLimit, "88%");
  EXPECT_EQ(r->WeeklyLimit, "60%");
  EXPECT_EQ(r->WeeklyResetTime, "Dec 18, 9am (Europe/Berlin)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);  // not the 10 s collection limit
  EXPECT_TRUE(groupGone());
}

TEST_F(CheckerTest, ClaudePanelsWithoutBothLimits) {
  // A status panel (no limits) ends collection after the idle limit and is parsed as such.
  Result<UsageStatus> r = check("claude-tui", tool("claude", "claude-status"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Metadata["claude_status_version"], "2.1.347");
  EXPECT_EQ(r->Metadata["status_kind"], "claude");
  EXPECT_TRUE(groupGone());

  // A panel still loading: no limits, but the screen is answered.
  r = check("claude", tool("claude", "claude,nolimits"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->DailyLimit, "");
  EXPECT_THAT(r->RawOutput, HasSubstr("Loading usage data"));
  EXPECT_TRUE(groupGone());

  // The tool exits halfway through its panel: what was visible is returned.
  r = check("claude", tool("claude", "claude,exitinpanel"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(r->RawOutput, HasSubstr("12% used"));
  EXPECT_TRUE(groupGone());
}

TEST_F(CheckerTest, AntigravityQuotaWithAndWithoutModelScreen) {
  Result<UsageStatus> r = check("antigravity", tool("agy", "agy"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->DailyLimit, "57.5%");
  EXPECT_EQ(r->DailyResetTime, "3h 20m");
  EXPECT_EQ(r->Metadata["model_usage_count"], "2");
  EXPECT_EQ(r->Metadata["model_usage_0_reset"], "2h 10m (at 14:00 UTC)");
  EXPECT_TRUE(groupGone());

  r = check("antigravity", tool("agy", "agy,nomodel"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->DailyLimit, "57.5%");
  EXPECT_FALSE(r->Metadata.contains("model_usage_count"));
  EXPECT_TRUE(groupGone());
}

TEST_F(CheckerTest, FailuresEndTheToolAndSayWhichStepFailed) {
  struct Case {
    std::string target, name, mode;
    Duration limit;
    std::string error;
  };
  const Case cases[] = {
      {"codex", "codex", "codex,neverready,linger", 1s,
       "codex startup failed: context deadline exceeded"},
      {"claude", "claude", "claude,exitearly,linger", 20s, "claude startup failed: EOF"},
      {"codex", "codex", "codex,deaf", 3s,
       "failed waiting for first status: context deadline exceeded"},
      {"claude", "claude", "claude,deaf", 3s,
       "claude /status output did not open: context deadline exceeded"},
      {"antigravity", "agy", "agy,flood", 2s,
       "antigravity startup failed: context deadline exceeded"},
      {"antigravity", "agy", "agy,deaf", 3s,
       "failed waiting for antigravity /usage output: context deadline exceeded"},
      // Started with the wrong arguments for its kind, the stand-in exits at once.
      {"codex", "claude-as-codex", "claude", 20s, "codex startup failed: EOF"},
  };
  for (const Case& c : cases) {
    // A limit that passed while the tool was still starting on a busy machine tells
    // nothing about a later step: that case is tried again with twice the time.
    Result<UsageStatus> r = Error::New("not run");
    for (Duration limit = c.limit; limit <= 48s; limit *= 2) {
      std::filesystem::remove(pidFile());
      const auto start = std::chrono::steady_clock::now();
      r = check(c.target, tool(c.name, c.mode), limit);
      ASSERT_FALSE(r.ok()) << c.mode;
      EXPECT_LT(std::chrono::steady_clock::now() - start, limit + 20s) << c.mode;
      EXPECT_TRUE(groupGone()) << c.mode;
      const bool startupRanOut =
          r.error().message().ends_with("startup failed: context deadline exceeded");
      if (r.error().message() == c.error || !startupRanOut) break;
    }
    EXPECT_EQ(r.error().message(), c.error) << c.mode;
  }
}

TEST_F(CheckerTest, MissingProgram) {
  for (auto [command, error] :
       {std::pair{dir_ + "/codex", "failed to start pty: no such file or directory"},
        std::pair{std::string("vumo-no-such-codex"),
                  "failed to start pty: executable file not found in $PATH"}}) {
    Result<UsageStatus> r = check("codex", command);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), error);
  }
}

TEST_F(CheckerTest, CancelStopsTheCheckAtItsNextWait) {
  // The cancel comes once the stand-in has been typed "/status" (it writes each line it
  // reads to a file), so the check is waiting for the first status then.
  const std::string heard = dir_ + "/heard";
  const std::string command = tool("codex", "codex,deaf,linger", heard);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Signal finished;  // the check ended without the cancel
  std::thread canceller([&, cancel = cancel] {
    for (;;) {
      std::ifstream in(heard);
      std::string line;
      bool typed = false;
      while (std::getline(in, line)) typed = typed || line == "/status";
      if (typed || finished.WaitFor(20ms)) break;
    }
    cancel();
  });
  Result<UsageStatus> r = CheckUsage(ctx, "codex", profile(command));
  finished.Raise();
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed waiting for first status: context canceled");
  EXPECT_TRUE(groupGone());
}

}  // namespace
}  // namespace vumo::adapters::cli::status
