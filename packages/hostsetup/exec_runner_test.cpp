// The default runner against real programs.
#include "packages/hostsetup/exec_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

namespace vumo::hostsetup {
namespace {

using namespace std::chrono_literals;

// The cases cover a clean exit, a non-zero status, death by signal, a name not on the search path
// and a missing explicit path. In the signal case $$ is the shell's own pid, so the program
// started is the one that dies.
TEST(ExecRunnerTest, ReportsOutputAndExitAsOtherToolsDo) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string output;
    std::string error;
  } cases[] = {
      {"true", {}, "", ""},
      {"sh", {"-c", "echo out; echo err >&2; exit 3"}, "out\nerr\n", "exit status 3"},
      {"sh", {"-c", "kill -TERM $$"}, "", "signal: terminated"},
      {"vumo-no-such-program",
       {},
       "",
       "exec: \"vumo-no-such-program\": executable file not found in $PATH"},
      {"/nonexistent/tool", {}, "", "exec: \"/nonexistent/tool\": no such file or directory"},
  };
  auto runner = NewExecRunner();
  for (const Case& c : cases) {
    config::CommandOutput r = runner->Run(Context::Background(), c.program, c.args);
    EXPECT_EQ(r.output, c.output) << c.program;
    EXPECT_EQ(r.err.message(), c.error) << c.program;
  }
}

TEST(ExecRunnerTest, ContextEndKillsTheProgram) {
  // The cancel comes once the program runs: it makes a file first.
  char dir[] = "/tmp/vumo-exec-XXXXXX";
  // mkdtemp replaces the X's in place, so the template must be a writable array.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string started = std::string(dir) + "/started";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The jthread requests a stop and joins when destroyed, so the polling ends even if the file
  // never appears.
  std::jthread canceller([cancel = cancel, started](std::stop_token stop) {
    while (!stop.stop_requested() && !std::filesystem::exists(started)) {
      std::this_thread::sleep_for(10ms);
    }
    cancel();
  });
  // With -c, the argument after the script becomes $0, here the marker file's path. exec replaces
  // the shell with sleep, so the kill reaches sleep itself.
  config::CommandOutput r =
      NewExecRunner()->Run(ctx, "sh", {"-c", "touch \"$0\" && exec sleep 600", started});
  EXPECT_EQ(r.err.message(), "signal: killed");
  std::filesystem::remove_all(dir);

  // An ended context starts nothing.
  EXPECT_EQ(NewExecRunner()->Run(ctx, "true", {}).err.message(), "context canceled");
}

// The background sleep inherits the output, so end of file would not come for 600 seconds after
// the shell exits.
TEST(ExecRunnerTest, ReturnsWhenTheProgramExitsEvenIfAHelperKeepsItsOutputOpen) {
  config::CommandOutput r =
      NewExecRunner()->Run(Context::Background(), "sh", {"-c", "sleep 600 & echo $!"});
  ASSERT_FALSE(r.err) << r.err.message();
  pid_t helper = std::stoi(r.output);
  // A result of 0 shows the helper still existed when Run returned, and the signal cleans it up.
  EXPECT_EQ(kill(helper, SIGKILL), 0);
}

}  // namespace
}  // namespace vumo::hostsetup
