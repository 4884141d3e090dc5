#include "packages/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "packages/base/process_test_support.h"

namespace vumo {
namespace {

using namespace std::chrono_literals;
using vumo::testing::Alive;
using vumo::testing::GoneWithin;
using vumo::testing::OpenFds;
using vumo::testing::ReadAll;

std::unique_ptr<Process> MustStart(const ProcessSpec& spec,
                                   const Context& ctx = Context::Background()) {
  auto p = Process::Start(ctx, spec);
  EXPECT_TRUE(p.ok()) << p.error().message();
  return p.ok() ? std::move(p).value() : nullptr;
}

ProcessSpec Shell(std::string script) {
  return ProcessSpec{.program = "sh", .args = {"-c", std::move(script)}};
}

TEST(ProcessTest, RunsArgumentListAndReportsExit) {
  struct Case {
    std::string script;
    std::string out;
    std::string exit;
  } cases[] = {
      {"printf '%s|' \"$0\" ok", "sh|ok|", ""},
      {"echo out; exit 3", "out\n", "exit status 3"},
      {"kill -TERM $$", "", "signal: terminated"},
      {"kill -KILL $$", "", "signal: killed"},
  };
  for (const auto& c : cases) {
    auto p = MustStart(Shell(c.script));
    ASSERT_TRUE(p);
    EXPECT_EQ(ReadAll(*p, p->Stdout().get()), c.out) << c.script;
    EXPECT_EQ(p->Wait().message(), c.exit) << c.script;
    EXPECT_EQ(p->Wait().message(), c.exit) << "a second wait repeats the result";
  }
  // Arguments travel as they are, with no shell in between.
  auto p = MustStart({.program = "printf", .args = {"%s", "a b; $(echo no) *"}});
  EXPECT_EQ(ReadAll(*p, p->Stdout().get()), "a b; $(echo no) *");
  EXPECT_TRUE(p->Wait().ok());
}

TEST(ProcessTest, EnvironmentIsTheNodesPlusEntriesLaterWins) {
  setenv("VUMO_PROCESS_TEST", "node", 1);
  auto p = MustStart({.program = "sh",
                      .args = {"-c", "echo \"$VUMO_PROCESS_TEST $EXTRA ${PATH:+path}\""},
                      .env = {"EXTRA=one", "VUMO_PROCESS_TEST=profile", "EXTRA=two"}});
  EXPECT_EQ(ReadAll(*p, p->Stdout().get()), "profile two path\n");
  EXPECT_TRUE(p->Wait().ok());

  EXPECT_EQ(MergeEnv({"A=1", "B=2", "junk", "=x"}, {"C=3", "A=4", "A=5"}),
            (std::vector<std::string>{"A=5", "B=2", "C=3"}));
}

TEST(ProcessTest, StandardStreams) {
  // Standard input reads end of file at once unless a pipe is asked for.
  auto empty = MustStart({.program = "cat"});
  EXPECT_EQ(ReadAll(*empty, empty->Stdout().get()), "");
  EXPECT_TRUE(empty->Wait().ok());

  auto piped = MustStart({.program = "cat", .stdin_pipe = true});
  ASSERT_EQ(write(piped->Stdin().get(), "hi", 2), 2);
  piped->Stdin().reset();
  EXPECT_EQ(ReadAll(*piped, piped->Stdout().get()), "hi");
  EXPECT_TRUE(piped->Wait().ok());

  auto split = MustStart(Shell("echo out; echo err >&2"));
  EXPECT_EQ(ReadAll(*split, split->Stderr().get()), "err\n");
  EXPECT_EQ(ReadAll(*split, split->Stdout().get()), "out\n");
  split->Wait();

  ProcessSpec merge = Shell("echo out; echo err >&2");
  merge.stderr_mode = ProcessSpec::Stderr::kMerge;
  auto merged = MustStart(merge);
  EXPECT_FALSE(merged->Stderr().valid());
  EXPECT_EQ(ReadAll(*merged, merged->Stdout().get()), "out\nerr\n");
  merged->Wait();
}

TEST(ProcessTest, StartFailuresLeaveNothingBehind) {
  char dir[] = "/tmp/vumo-process-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string plain = std::string(dir) + "/plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  auto [done, cancel] = Context::WithCancel(Context::Background());
  cancel();

  size_t before = OpenFds();
  struct Case {
    ProcessSpec spec;
    Context ctx;
    std::string error;
  } cases[] = {
      {{.program = "vumo-no-such-tool"},
       Context::Background(),
       "executable file not found in $PATH"},
      {{.program = plain}, Context::Background(), "permission denied"},
      {{.program = "/no/such/tool"}, Context::Background(), "no such file or directory"},
      {{.program = "true", .dir = "/no/such/dir"},
       Context::Background(),
       "chdir: no such file or directory"},
      {{.program = "true"}, done, "context canceled"},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(c.ctx, c.spec);
    ASSERT_FALSE(p.ok()) << c.spec.program;
    EXPECT_EQ(p.error().message(), c.error);
  }
  EXPECT_EQ(OpenFds(), before);
  unlink(plain.c_str());
  rmdir(dir);
}

TEST(ProcessTest, ContextEndKillsAtOnceEvenWhenTheChildIsSilent) {
  for (bool deadline : {false, true}) {
    auto [ctx, cancel] = deadline ? Context::WithTimeout(Context::Background(), 200ms)
                                  : Context::WithCancel(Context::Background());
    auto p = MustStart({.program = "sleep", .args = {"100"}}, ctx);
    std::thread canceller([&, c = cancel] {
      std::this_thread::sleep_for(100ms);
      if (!deadline) c();
    });
    EXPECT_EQ(ReadAll(*p, p->Stdout().get()), "");
    EXPECT_EQ(p->Wait().message(), "signal: killed");
    EXPECT_FALSE(Alive(p->Pid()));
    canceller.join();
  }
}

TEST(ProcessTest, GroupEndsWithItsLeader) {
  // The helper holds the leader's standard output: without the group kill the read
  // would wait for the helper's hundred seconds.
  ProcessSpec spec = Shell("sleep 100 & echo $!");
  spec.own_process_group = true;
  auto p = MustStart(spec);
  std::string out = ReadAll(*p, p->Stdout().get());
  ASSERT_FALSE(out.empty());
  pid_t helper = std::stoi(out);
  EXPECT_TRUE(p->Wait().ok());
  EXPECT_TRUE(GoneWithin(helper, 10s));

  // Kill ends the whole group while the leader still runs.
  ProcessSpec busy = Shell("sleep 100 & echo $!; wait");
  busy.own_process_group = true;
  auto q = MustStart(busy);
  char buf[64];
  Result<size_t> n = q->Read(q->Stdout().get(), buf, sizeof buf);
  ASSERT_TRUE(n.ok() && *n > 0);
  pid_t helper2 = std::stoi(std::string(buf, *n));
  q->Kill();
  EXPECT_EQ(q->Wait().message(), "signal: killed");
  EXPECT_TRUE(GoneWithin(helper2, 10s));
}

TEST(ProcessTest, ReadStopsWaitingForAnEscapedHelper) {
  // Without a group the helper outlives the leader and keeps the pipe open; reading
  // gives up once the pipe has stayed quiet after the exit.
  auto p = MustStart(Shell("sleep 30 & echo $!"));
  std::string out = ReadAll(*p, p->Stdout().get());
  EXPECT_TRUE(p->Wait().ok());
  ASSERT_FALSE(out.empty());
  pid_t helper = std::stoi(out);
  EXPECT_TRUE(Alive(helper));
  kill(helper, SIGKILL);
}

// The descriptors a child lists in /proc/self/fd, its own listing's descriptor aside.
std::set<std::string> ChildFds(std::string listing) {
  std::set<std::string> fds;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) fds.insert(line);
  }
  return fds;
}

// Everything written to a terminal's primary side until the last holder of the secondary
// side has closed it.
std::string ReadTerminal(int primary) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(primary, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) out.append(buf, n);
  }
  return out;
}

TEST(ProcessTest, ChildGetsOnlyTheStandardDescriptors) {
  // Neither a socket nor a pipe end of the node reaches the child, close-on-exec or not
  // (libcurl opens its sockets without the flag).
  UniqueFd sock(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(sock.valid());
  UniqueFd high(fcntl(sock.get(), F_DUPFD, 100));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd pr(fds[0]), pw(fds[1]);
  const ProcessSpec listing{.program = "ls", .args = {"-1", "/proc/self/fd"}};

  for (bool group : {false, true}) {
    ProcessSpec spec = listing;
    spec.own_process_group = group;
    auto p = MustStart(spec);
    ASSERT_TRUE(p);
    std::set<std::string> seen = ChildFds(ReadAll(*p, p->Stdout().get()));
    EXPECT_TRUE(p->Wait().ok());
    // 0, 1, 2 and the directory ls reads, which takes the lowest free number.
    EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2", "3"})) << "group " << group;
  }

  // A terminal session too: the terminal is 0, 1 and 2, and the child's controlling
  // terminal.
  UniqueFd primary(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(primary.valid());
  ASSERT_EQ(grantpt(primary.get()), 0);
  ASSERT_EQ(unlockpt(primary.get()), 0);
  UniqueFd secondary(open(ptsname(primary.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(secondary.valid());
  ProcessSpec onTerminal =
      Shell("ls -1 /proc/self/fd; awk '{print \"tty \" ($7 != 0)}' /proc/self/stat");
  onTerminal.terminal_fd = secondary.get();
  auto t = MustStart(onTerminal);
  ASSERT_TRUE(t);
  secondary.reset();
  std::set<std::string> seen = ChildFds(ReadTerminal(primary.get()));
  EXPECT_TRUE(t->Wait().ok());
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2", "3", "tty 1"}));
}

TEST(ProcessTest, DestroyingBeforeWaitKillsAndReaps) {
  size_t before = OpenFds();
  pid_t pid;
  {
    ProcessSpec spec{.program = "sleep", .args = {"100"}, .stdin_pipe = true};
    spec.own_process_group = true;
    auto p = MustStart(spec);
    pid = p->Pid();
  }
  EXPECT_FALSE(Alive(pid));
  EXPECT_NE(access(("/proc/" + std::to_string(pid)).c_str(), F_OK), 0) << "left a zombie";
  EXPECT_EQ(OpenFds(), before);
}

// A child that reads gets every byte; one that has closed its input fails the write
// (without a SIGPIPE ending the test); one that never reads holds a writer only until the
// writer's context or the process's own context ends.
TEST(ProcessTest, WriteWaitsForRoomUntilAContextEnds) {
  auto counter = MustStart({.program = "wc", .args = {"-c"}, .stdin_pipe = true});
  const std::string big(1 << 20, 'x');
  ASSERT_TRUE(counter->Write(counter->Stdin().get(), big, Context::Background()).ok());
  counter->Stdin().reset();
  EXPECT_EQ(ReadAll(*counter, counter->Stdout().get()), "1048576\n");

  auto gone = MustStart({.program = "true", .stdin_pipe = true});
  EXPECT_TRUE(gone->Wait().ok());
  EXPECT_EQ(gone->Write(gone->Stdin().get(), "x", Context::Background()).message(),
            "write: broken pipe");

  auto [life, end] = Context::WithCancel(Context::Background());
  auto deaf = MustStart({.program = "sleep", .args = {"60"}, .stdin_pipe = true}, life);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 100ms);
  EXPECT_TRUE(deaf->Write(deaf->Stdin().get(), big, ctx).Is(ErrDeadlineExceeded()));
  std::thread ender([end = end] {
    std::this_thread::sleep_for(100ms);
    end();
  });
  EXPECT_TRUE(deaf->Write(deaf->Stdin().get(), big, Context::Background()).Is(ErrCanceled()));
  ender.join();
  EXPECT_EQ(deaf->Wait().message(), "signal: killed");
}

// What a stretch of a living process's life cost, without a control group: the process's
// own CPU time and its reaped children's, read from /proc/<pid>/stat (whose command name,
// here with parentheses and spaces, is no field to count on) while it lives and from the
// kernel's accounting once it has been reaped. A stretch begun after the work counts none
// of it.
TEST(ProcessTest, UsageSpanCountsItsOwnStretch) {
  const std::string link = ::testing::TempDir() + "span) (x " + std::to_string(::getpid());
  ASSERT_EQ(::symlink("/bin/sh", link.c_str()), 0);
  auto p = MustStart({.program = link,
                      .args = {"-c",
                               "read a; python3 -c 'import time\n"
                               "while time.process_time() < 0.3: pass'; echo burnt; read b || :"},
                      .stdin_pipe = true});
  ::unlink(link.c_str());
  ASSERT_TRUE(p);
  UsageSpan busy = p->BeginUsageSpan();
  ASSERT_TRUE(p->Write(p->Stdin().get(), "go\n", Context::Background()).ok());
  std::string out;
  char c;
  while (out.find("burnt\n") == std::string::npos) {
    Result<size_t> n = p->Read(p->Stdout().get(), &c, 1);
    ASSERT_TRUE(n.ok() && *n == 1) << out;
    out.push_back(c);
  }
  UsageSpan idle = p->BeginUsageSpan();
  std::optional<ResourceUsage> during = busy.Read();
  ASSERT_TRUE(during.has_value());
  EXPECT_GE(during->cpu_seconds, 0.25);
  EXPECT_LT(during->cpu_seconds, 10);
  EXPECT_FALSE(during->peak_memory_bytes.has_value());  // only the lifetime peak is kept
  std::optional<ResourceUsage> none = idle.Read();
  ASSERT_TRUE(none.has_value());
  EXPECT_LT(none->cpu_seconds, 0.1);

  p->Stdin().reset();
  EXPECT_TRUE(p->Wait().ok());
  std::optional<ResourceUsage> after = busy.Read();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(after->cpu_seconds, during->cpu_seconds);
  EXPECT_LT(after->cpu_seconds, during->cpu_seconds + 0.1);
}

}  // namespace
}  // namespace vumo
