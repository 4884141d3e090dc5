// The CLI adapter with the node's control groups on, for real: what a run leaves behind
// and how a run that a limit ended fails. Skipped where this process cannot write a
// control-group tree.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "apps/node/internal/adapters/cli/cli.h"
#include "packages/base/process_test_support.h"
#include "packages/base/resource_group.h"

namespace vumo::adapters::cli {
namespace {

using namespace std::chrono_literals;
using runtime::RuntimeEvent;
using vumo::testing::Alive;

constexpr uint64_t kMemoryMax = 64ULL << 20;
constexpr const char* kHogBytes = "268435456";  // four times the limit

class recordingSink : public runtime::EventSink {
 public:
  Error Emit(const Context&, const RuntimeEvent& ev) override {
    std::lock_guard lock(mu);
    events.push_back(ev);
    if (ev.type == runtime::kEventDelta) deltas += ev.delta;
    if (after) after(deltas);
    return Error();
  }
  std::function<void(const std::string&)> after;
  std::mutex mu;
  std::vector<RuntimeEvent> events;
  std::string deltas;
};

pid_t PidAfter(const std::string& text, const std::string& tag) {
  size_t at = text.find(tag);
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + tag.size()));
}

class CLIContainmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<Containment>> c = Containment::Init(ContainmentMode::kAuto);
    ASSERT_TRUE(c.ok()) << c.error().message();
    if (!(*c)->Groups()) GTEST_SKIP() << "no writable control group here: " << (*c)->Reason();
    CLIProfiles profiles;
    profiles["daemon"] = {.Command = VUMO_AGENT_STANDIN,
                          .Args = std::vector<std::string>{"pid", "daemon", "sleep:60"}};
    profiles["hog"] = {.Command = VUMO_AGENT_STANDIN,
                       .Args = std::vector<std::string>{std::string("hog:") + kHogBytes}};
    profiles["hog-session"] = {.Command = std::string(VUMO_TEST_TOOLS) + "/persistent-standin",
                               .Args = std::vector<std::string>{"hog"},
                               .Persistent = true};
    profiles["hog-opencode"] = {.Command = VUMO_OPENCODE_STANDIN,
                                .Env = std::vector<std::string>{"OPENCODE_STANDIN_MODE=serve"},
                                .Mode = "opencode-sse"};
    cli_ = std::make_unique<CLI>(std::move(profiles), nullptr, *c, [](const std::string& profile) {
      if (profile == "hog-opencode") return GroupLimits{.memory_max = kMemoryMax, .pids_max = 64};
      return profile.starts_with("hog") ? GroupLimits{.memory_max = kMemoryMax} : GroupLimits{};
    });
  }
  void TearDown() override {
    cli_.reset();
    // The placement outlives the adapter: later tests in this binary start bare.
    status::setProcessPlacement(nullptr, {});
  }
  std::unique_ptr<CLI> cli_;
};

// A tool that double-forks a daemon into a session of its own and is then cancelled: the
// daemon is in the run's group whatever session it made, and ends with the run.
TEST_F(CLIContainmentTest, CancelledRunLeavesNoDaemon) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  recordingSink sink;
  sink.after = [c = cancel](const std::string& out) {
    if (out.find("daemon-pid ") != std::string::npos) c();
  };
  Error err = cli_->Execute(ctx, {.run_id = "r", .target = "daemon", .input = {}}, sink);
  EXPECT_TRUE(err.Is(runtime::ErrRunCancelled())) << err.message();
  EXPECT_EQ(sink.events.back().type, runtime::kEventCancelled);
  pid_t tool = PidAfter(sink.deltas, "tool-pid ");
  pid_t daemon = PidAfter(sink.deltas, "daemon-pid ");
  ASSERT_GT(tool, 0) << sink.deltas;
  ASSERT_GT(daemon, 0) << sink.deltas;
  // Gone when the run's end is reported, not some time later.
  EXPECT_FALSE(Alive(tool));
  EXPECT_FALSE(Alive(daemon));
  if (Alive(daemon)) ::kill(daemon, SIGKILL);
}

// Memory past the profile's limit ends the run failed with the limit's message, one-shot
// and in a persistent session alike.
TEST_F(CLIContainmentTest, MemoryLimitEndsTheRunWithItsMessage) {
  const std::string want = "run killed: memory limit 64 MiB reached";
  for (const char* target : {"hog", "hog-session"}) {
    SCOPED_TRACE(target);
    recordingSink sink;
    runtime::ExecutionSpec spec{.run_id = "r", .target = target, .session_id = "s"};
    spec.input = runtime::ValueMap{{"prompt", kHogBytes}};
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
    Error err = cli_->Execute(ctx, spec, sink);
    cancel();
    ASSERT_TRUE(err) << "the run did not fail";
    EXPECT_NE(err.message().find(want), std::string::npos) << err.message();
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back().type, runtime::kEventError);
    EXPECT_EQ(sink.events.back().error, want);
  }
}

// A limit of the group of the OpenCode server the node started for a session, reached in
// the middle of an answer: the server itself or the tool it runs takes more memory than
// the limit (v1 kills one of them, the node's watcher the rest, while a server that lost
// its tool reports the failure and goes idle), or the tool starts more processes than the
// limit (the server lives on and goes idle). Each time the run fails with the limit's
// message after the deltas streamed before it, nothing of the server is left, and the
// session's next run starts a new server and completes.
TEST_F(CLIContainmentTest, LimitEndsAnOpencodeServerMidAnswer) {
  struct {
    std::string prompt, want;
  } cases[] = {
      {std::string("hog ") + kHogBytes, "run killed: memory limit 64 MiB reached"},
      {std::string("hog-child ") + kHogBytes, "run killed: memory limit 64 MiB reached"},
      {"forks-child 200", "run failed: process limit 64 reached"},
  };
  for (const auto& [prompt, want] : cases) {
    SCOPED_TRACE(prompt);
    const bool child = prompt.find("-child") != std::string::npos;
    runtime::ExecutionSpec spec{.run_id = "r", .target = "hog-opencode", .session_id = prompt};
    spec.input = runtime::ValueMap{{"prompt", prompt}};
    recordingSink sink;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
    Error err = cli_->Execute(ctx, spec, sink);
    cancel();
    ASSERT_TRUE(err) << "the run did not fail";
    EXPECT_TRUE(err.Is(ErrLimitReached())) << err.message();
    EXPECT_NE(err.message().find(want), std::string::npos) << err.message();

    // One terminal event, the limit's error, after the deltas streamed before the kill.
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back().type, runtime::kEventError);
    EXPECT_EQ(sink.events.back().error, want);
    size_t ends = 0, firstDelta = sink.events.size();
    for (size_t i = 0; i < sink.events.size(); ++i) {
      const std::string& type = sink.events[i].type;
      if (type == runtime::kEventDelta && firstDelta == sink.events.size()) firstDelta = i;
      if (type == runtime::kEventError || type == runtime::kEventComplete ||
          type == runtime::kEventCancelled) {
        ++ends;
      }
    }
    EXPECT_EQ(ends, 1u);
    EXPECT_LT(firstDelta, sink.events.size() - 1);

    // Neither the server nor its tool is left, nor their control groups, once the run's
    // end is reported.
    pid_t server = PidAfter(sink.deltas, "server-pid ");
    ASSERT_GT(server, 0) << sink.deltas;
    EXPECT_FALSE(Alive(server));
    if (child) {
      pid_t tool = PidAfter(sink.deltas, "tool-pid ");
      ASSERT_GT(tool, 0) << sink.deltas;
      EXPECT_FALSE(Alive(tool));
    }
    std::istringstream groups(sink.deltas.substr(sink.deltas.find(" group ") + 7));
    std::string unified, memory;
    groups >> unified >> memory;
    ASSERT_NE(unified.find("/run-"), std::string::npos) << sink.deltas;
    EXPECT_FALSE(std::filesystem::exists("/sys/fs/cgroup/unified" + unified));
    if (memory.find("/run-") != std::string::npos) {
      EXPECT_FALSE(std::filesystem::exists("/sys/fs/cgroup/memory" + memory));
    }

    recordingSink next;
    spec.input = runtime::ValueMap{{"prompt", std::string("still here")}};
    err = cli_->Execute(Context::Background(), spec, next);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(next.deltas, "still here ");
    ASSERT_FALSE(next.events.empty());
    EXPECT_EQ(next.events.back().type, runtime::kEventComplete);
  }
}

// A run of the same session that was already waiting while the run before it lost the
// server to a limit starts a new server and completes, rather than failing on the dead one.
TEST_F(CLIContainmentTest, RunWaitingBehindAServerALimitEndedStartsANewOne) {
  runtime::ExecutionSpec first{.run_id = "r1", .target = "hog-opencode", .session_id = "queued"};
  first.input = runtime::ValueMap{{"prompt", std::string("hog ") + kHogBytes}};
  runtime::ExecutionSpec second = first;
  second.run_id = "r2";
  second.input = runtime::ValueMap{{"prompt", std::string("still here")}};

  recordingSink firstSink, secondSink;
  Error secondErr;
  std::jthread waiting;
  // The second run is sent once the first holds the session and its server is filling
  // its memory, so it waits behind the first for the session.
  firstSink.after = [&](const std::string& out) {
    if (!waiting.joinable() && out.find("server-pid ") != std::string::npos) {
      waiting = std::jthread([&] {
        auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
        secondErr = cli_->Execute(ctx, second, secondSink);
        cancel();
      });
    }
  };
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 60s);
  Error err = cli_->Execute(ctx, first, firstSink);
  cancel();
  EXPECT_TRUE(err.Is(ErrLimitReached())) << err.message();
  ASSERT_TRUE(waiting.joinable());
  waiting.join();
  EXPECT_FALSE(secondErr) << secondErr.message();
  EXPECT_EQ(secondSink.deltas, "still here ");
  ASSERT_FALSE(secondSink.events.empty());
  EXPECT_EQ(secondSink.events.back().type, runtime::kEventComplete);
}

}  // namespace
}  // namespace vumo::adapters::cli
