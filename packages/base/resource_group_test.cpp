// Runs in control groups, on the host's real trees: the tests make and remove only groups
// under their own process's folder, and skip where no writable tree is there.
#include "packages/base/resource_group.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "packages/base/process.h"
#include "packages/base/process_test_support.h"

namespace vumo {
namespace {

using namespace std::chrono_literals;
using vumo::testing::Alive;
using vumo::testing::ReadAll;

// The first line of the process's output that starts with `prefix`, read up to its end.
std::string ReadLineStarting(Process& p, std::string_view prefix) {
  std::string got;
  char c;
  while (true) {
    Result<size_t> n = p.Read(p.Stdout().get(), &c, 1);
    if (!n.ok() || *n == 0) return "";
    if (c != '\n') {
      got.push_back(c);
      continue;
    }
    if (got.rfind(prefix, 0) == 0) return got.substr(prefix.size());
    got.clear();
  }
}

ProcessSpec Standin(std::vector<std::string> steps) {
  steps.push_back("prompt");
  return ProcessSpec{.program = VUMO_AGENT_STANDIN, .args = std::move(steps)};
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Groups on this host, or a skip that says why not.
class ContainedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Containment>> c = Containment::Init(ContainmentMode::kAuto);
    ASSERT_TRUE(c.ok()) << c.error().message();
    if (!(*c)->Groups()) GTEST_SKIP() << "no writable control group here: " << (*c)->Reason();
    containment_ = *c;
  }
  ProcessSpec In(ProcessSpec spec, GroupLimits limits = {}) {
    spec.containment = containment_;
    spec.limits = limits;
    return spec;
  }
  std::unique_ptr<Process> MustStart(const ProcessSpec& spec,
                                     const Context& ctx = Context::Background()) {
    auto p = Process::Start(ctx, spec);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(p).value() : nullptr;
  }
  std::shared_ptr<Containment> containment_;
};

TEST(ByteSizeTest, ParsesAsSystemdWritesAndFormatsInWholeUnits) {
  struct Case {
    std::string text;
    uint64_t bytes;  // 0: refused
  } cases[] = {{"1048576", 1048576},
               {"2G", 2ULL << 30},
               {"512M", 512ULL << 20},
               {"64k", 64ULL << 10},
               {"1T", 1ULL << 40},
               {"0", 0},
               {"", 0},
               {"G", 0},
               {"1.5G", 0},
               {"-1", 0},
               {"12X", 0},
               {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    Result<uint64_t> r = ParseByteSize(c.text);
    if (c.bytes == 0) {
      EXPECT_FALSE(r.ok()) << c.text;
      if (!r.ok()) {
        EXPECT_NE(r.error().message().find(c.text), std::string::npos);
      }
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.bytes) << c.text;
    }
  }
  EXPECT_EQ(FormatByteSize(2ULL << 30), "2 GiB");
  EXPECT_EQ(FormatByteSize(1536ULL << 20), "1536 MiB");
  EXPECT_EQ(FormatByteSize(100 << 10), "100 KiB");
  EXPECT_EQ(FormatByteSize(1000), "1000 bytes");
  EXPECT_EQ(FormatByteSize((1ULL << 20) + 1), "1.0 MiB");

  EXPECT_EQ(*ParseContainmentMode("required"), ContainmentMode::kRequired);
  EXPECT_EQ(ParseContainmentMode("on").error().message(),
            "cgroups.mode must be auto, required or off, not \"on\"");
}

TEST(ContainmentTest, OffTouchesNoGroupAndRunsAsToday) {
  Result<std::shared_ptr<Containment>> c = Containment::Init(ContainmentMode::kOff);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Mode(), "off");
  EXPECT_EQ((*c)->Reason(), "cgroups.mode off");
  EXPECT_FALSE((*c)->Groups());
  std::string folder = "/sys/fs/cgroup/unified/vumo-node-" + std::to_string(::getpid());
  EXPECT_FALSE(Exists(folder));
  ProcessSpec spec{.program = "cat", .args = {"/proc/self/cgroup"}};
  spec.containment = *c;
  auto p = Process::Start(Context::Background(), spec);
  ASSERT_TRUE(p.ok());
  std::ifstream mine("/proc/self/cgroup");
  std::stringstream ss;
  ss << mine.rdbuf();
  EXPECT_EQ(ReadAll(**p, (*p)->Stdout().get()), ss.str()) << "the child stays in the node's groups";
  EXPECT_TRUE((*p)->Wait().ok());
  EXPECT_FALSE((*p)->Usage().from_group);
}

// `required` where the trees cannot be written: this test binary runs again in a mount
// namespace of its own with the cgroup mounts read-only, and reports what Init said.
TEST(ContainmentTest, RequiredRefusesWithoutAWritableTree) {
  if (std::getenv("VUMO_CONTAINMENT_CHILD") != nullptr) {
    Result<std::shared_ptr<Containment>> req = Containment::Init(ContainmentMode::kRequired);
    Result<std::shared_ptr<Containment>> aut = Containment::Init(ContainmentMode::kAuto);
    std::printf("required=%s\nauto=%s|%s\n",
                req.ok() ? "ok" : std::string(req.error().message()).c_str(),
                aut.ok() ? std::string((*aut)->Mode()).c_str() : "failed",
                aut.ok() ? (*aut)->Reason().c_str() : "");
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (::geteuid() != 0 || !Exists("/sys/fs/cgroup/unified/cgroup.procs")) {
    GTEST_SKIP() << "needs root and the unified tree at /sys/fs/cgroup/unified";
  }
  std::string filter = "--gtest_filter=ContainmentTest.RequiredRefusesWithoutAWritableTree";
  auto p = Process::Start(
      Context::Background(),
      {.program = "unshare",
       .args = {"--mount", "--propagation", "private", "sh", "-c",
                "mount -o remount,bind,ro /sys/fs/cgroup/unified && exec \"$0\" \"$1\"",
                std::filesystem::read_symlink("/proc/self/exe").string(), filter},
       .env = {"VUMO_CONTAINMENT_CHILD=1"},
       .stderr_mode = ProcessSpec::Stderr::kMerge});
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::string out = ReadAll(**p, (*p)->Stdout().get());
  (void)(*p)->Wait();
  if (out.find("required=") == std::string::npos) GTEST_SKIP() << "no private mount: " << out;
  std::string folder = "/sys/fs/cgroup/unified/vumo-node-";
  EXPECT_NE(out.find("required=cgroups: make " + folder), std::string::npos) << out;
  EXPECT_NE(out.find(": read-only file system (cgroups.mode required)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("auto=process-group|no writable control group, each run leads a process "
                     "group: make "),
            std::string::npos)
      << out;
}

TEST_F(ContainedTest, ChildIsInItsGroupFromItsFirstInstructionAndTheGroupGoesWithIt) {
  EXPECT_NE(containment_->Mode(), "off");
  EXPECT_NE(containment_->Reason().find("vumo-node-" + std::to_string(::getpid())),
            std::string::npos)
      << containment_->Reason();
  // A limit, so that a hybrid host's v1 memory tree takes part too.
  auto p =
      MustStart(In({.program = "cat", .args = {"/proc/self/cgroup"}}, {.memory_max = 1ULL << 30}));
  ASSERT_TRUE(p);
  std::string groups = ReadAll(*p, p->Stdout().get());
  std::string run = "/vumo-node-" + std::to_string(::getpid()) + "/run-";
  EXPECT_NE(groups.find("0::"), std::string::npos);
  // Every tree the containment uses names the run's group; on a hybrid host that is the
  // unified tree and the v1 memory tree at least.
  size_t lines = 0;
  std::istringstream in(groups);
  for (std::string line; std::getline(in, line);) {
    if (line.find(run) != std::string::npos) ++lines;
  }
  EXPECT_GE(lines, containment_->Mode() == "cgroup-v2+v1" ? 2u : 1u) << groups;
  EXPECT_TRUE(p->Wait().ok());
  EXPECT_TRUE(p->Usage().from_group);
  size_t at = groups.find("0::") + 3;
  std::string unified = groups.substr(at, groups.find('\n', at) - at);
  EXPECT_FALSE(Exists("/sys/fs/cgroup/unified" + unified)) << "the run's group is removed";
}

// A tool that double-forks a daemon into a session of its own and is cancelled leaves
// nothing behind; the same tool in a process group alone leaves the daemon running.
TEST_F(ContainedTest, CancelledToolLeavesNoDaemon) {
  for (bool contained : {false, true}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ProcessSpec spec = Standin({"daemon", "ignore-term", "sleep:300"});
    spec.own_process_group = true;
    auto p = MustStart(contained ? In(spec) : spec, ctx);
    ASSERT_TRUE(p);
    pid_t daemon = std::stoi(ReadLineStarting(*p, "daemon-pid "));
    ASSERT_TRUE(Alive(daemon));
    cancel();
    EXPECT_FALSE(p->Wait().ok());
    if (contained) {
      EXPECT_FALSE(Alive(daemon)) << "the run's end ends its daemon";
    } else {
      EXPECT_TRUE(Alive(daemon)) << "a process group alone does not hold a daemon";
      ::kill(daemon, SIGKILL);
    }
  }
}

// The owner may already wait for the tool when its context ends (a time limit fires on
// another thread): a tool that shrugs off SIGTERM is still killed after the grace, not
// waited for until it ends by itself.
TEST_F(ContainedTest, WaitUnderWayWhenTheContextEndsStillKillsAfterTheGrace) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto p = MustStart(In(Standin({"pid", "ignore-term", "sleep:300"})), ctx);
  ASSERT_TRUE(p);
  pid_t tool = std::stoi(ReadLineStarting(*p, "tool-pid "));
  std::promise<Error> waited;
  std::jthread waiter([&] { waited.set_value(p->Wait()); });
  auto result = waited.get_future();
  // The waiter is in Wait before the cancel: the tool neither exits nor is signalled.
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(result.wait_for(Process::kTermGrace + 10s), std::future_status::ready)
      << "the tool ignoring SIGTERM was never killed";
  EXPECT_FALSE(result.get().ok());
  EXPECT_FALSE(Alive(tool));
}

// A tool that ends on its own leaves helpers behind; they get SIGTERM and are gone by the
// time Wait returns.
TEST_F(ContainedTest, HelpersLeftByAFinishedToolEndWithIt) {
  auto p = MustStart(In(Standin({"setsid-helper", "daemon", "exit:0"})));
  ASSERT_TRUE(p);
  std::string out = ReadAll(*p, p->Stdout().get());
  EXPECT_TRUE(p->Wait().ok());
  pid_t helper = std::stoi(out.substr(out.find("setsid-helper-pid ") + 18));
  pid_t daemon = std::stoi(out.substr(out.find("daemon-pid ") + 11));
  EXPECT_FALSE(Alive(helper));
  EXPECT_FALSE(Alive(daemon));
}

// Past memory_max the kernel kills in the run's group alone; the node (this test) and a
// neighbour run live on, and the run says which limit ended it. The tool itself survives
// the kernel's choice here (its child is the largest), so the whole group must be ended.
TEST_F(ContainedTest, MemoryLimitEndsTheRunAloneWithItsMessage) {
  auto neighbour = MustStart(In(Standin({"pid", "sleep:300"})));
  ASSERT_TRUE(neighbour);
  pid_t neighbourPid = std::stoi(ReadLineStarting(*neighbour, "tool-pid "));

  auto p = MustStart(In(Standin({"hog:268435456", "sleep:300"}), {.memory_max = 64ULL << 20}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Wait().message(), "signal: killed");
  EXPECT_EQ(p->LimitError().message(), "run killed: memory limit 64 MiB reached");
  ASSERT_TRUE(p->Usage().peak_memory_bytes.has_value());
  EXPECT_LE(*p->Usage().peak_memory_bytes, 64ULL << 20);

  EXPECT_TRUE(Alive(neighbourPid));
  EXPECT_FALSE(neighbour->Exited());
  neighbour->Kill();
  EXPECT_EQ(neighbour->Wait().message(), "signal: killed");
  EXPECT_TRUE(neighbour->LimitError().ok());
}

// pids_max holds a runaway fork loop to the limit; the run fails saying so.
TEST_F(ContainedTest, ProcessLimitStopsAForkBomb) {
  auto p = MustStart(In(Standin({"forks:500"}), {.pids_max = 20}));
  ASSERT_TRUE(p);
  std::string out = ReadAll(*p, p->Stdout().get());
  EXPECT_FALSE(p->Wait().ok()) << out;
  EXPECT_EQ(out.find("forked 500"), std::string::npos);
  EXPECT_EQ(p->LimitError().message(), "run failed: process limit 20 reached");
  ASSERT_TRUE(p->Usage().processes.has_value());
  EXPECT_LE(*p->Usage().processes, 20u);
  EXPECT_GE(*p->Usage().processes, 2u);
}

// The figures: a run that burns CPU and fills memory gets counts within reason, from the
// group when it has one and from the child alone otherwise.
TEST_F(ContainedTest, UsageFiguresAreWithinReason) {
  const std::string burn =
      "import time\nb = 'a' * (48 << 20)\nt = time.process_time()\n"
      "while time.process_time() - t < 0.3: pass\n";
  for (bool contained : {true, false}) {
    ProcessSpec spec{.program = "python3", .args = {"-c", burn}};
    // The process count needs the pids controller, which a limit brings on a hybrid host.
    auto p = MustStart(contained ? In(spec, {.pids_max = 1000}) : spec);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->Wait().ok());
    const ResourceUsage& u = p->Usage();
    EXPECT_EQ(u.from_group, contained);
    EXPECT_GE(u.cpu_seconds, 0.25);
    EXPECT_LT(u.cpu_seconds, 10);
    ASSERT_TRUE(u.peak_memory_bytes.has_value());
    EXPECT_GE(*u.peak_memory_bytes, 48ULL << 20);
    EXPECT_LT(*u.peak_memory_bytes, 1ULL << 30);
    if (contained && containment_->Mode() == "cgroup-v2+v1") {
      EXPECT_TRUE(u.processes.has_value());
    }
  }
}

TEST_F(ContainedTest, CpuLimitIsWritten) {
  auto p =
      MustStart(In({.program = "sh", .args = {"-c", "cat /proc/self/cgroup"}}, {.cpu_max = 1.5}));
  ASSERT_TRUE(p);
  std::string groups = ReadAll(*p, p->Stdout().get());
  // The group is alive while the child has not been reaped: read the quota from it.
  std::string quota;
  std::istringstream in(groups);
  for (std::string line; std::getline(in, line);) {
    if (line.find(":cpu:") != std::string::npos || line.find(",cpu:") != std::string::npos ||
        line.find(":cpu,") != std::string::npos) {
      std::string path = line.substr(line.rfind(':') + 1);
      std::ifstream f("/sys/fs/cgroup/cpu" + path + "/cpu.cfs_quota_us");
      std::getline(f, quota);
    } else if (line.rfind("0::", 0) == 0) {
      std::ifstream f("/sys/fs/cgroup/unified" + line.substr(3) + "/cpu.max");
      std::string v2;
      if (std::getline(f, v2)) quota = v2.substr(0, v2.find(' '));
    }
  }
  EXPECT_EQ(quota, "150000") << groups;
  EXPECT_TRUE(p->Wait().ok());
}

TEST_F(ContainedTest, TheNodesFolderGoesWithTheContainment) {
  std::string folder = "/sys/fs/cgroup/unified/vumo-node-" + std::to_string(::getpid());
  EXPECT_TRUE(Exists(folder));
  auto p = MustStart(In(Standin({"daemon", "sleep:300"})));
  ASSERT_TRUE(p);
  pid_t daemon = std::stoi(ReadLineStarting(*p, "daemon-pid "));
  p.reset();  // destroyed before Wait: the whole group is killed
  EXPECT_FALSE(Alive(daemon));
  containment_.reset();
  EXPECT_FALSE(Exists(folder));
}

// The node's stop ends what runs left and removes the folders even while something still
// holds the containment (a run not awaited, the process placement); a run asked for later
// gets no group, and a second stop is harmless.
TEST_F(ContainedTest, ShutdownEndsEveryGroupWhileTheContainmentIsStillHeld) {
  std::string folder = "/sys/fs/cgroup/unified/vumo-node-" + std::to_string(::getpid());
  auto p = MustStart(In(Standin({"daemon", "sleep:300"})));
  ASSERT_TRUE(p);
  pid_t daemon = std::stoi(ReadLineStarting(*p, "daemon-pid "));
  containment_->Shutdown();
  EXPECT_FALSE(Alive(daemon));
  EXPECT_FALSE(Exists(folder));
  EXPECT_FALSE(Process::Start(Context::Background(), In(Standin({"sleep:300"}))).ok());
  containment_->Shutdown();
  p.reset();
}

}  // namespace
}  // namespace vumo
