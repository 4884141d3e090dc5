// Persistent agent sessions through the real vumo-node: stand-in tools kept running
// between runs, on pipes and on a terminal (a Claude-like full-screen stand-in behind
// either order of the workspace-trust screen), driven by an edge on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/dynamic.h"
#include "packages/base/process_test_support.h"
#include "tests/e2e/process.h"
#include "tests/e2e/scratch_test.h"
#include "tests/e2e/serving.h"
#include "tests/testedge/fake_edge.h"

namespace vumo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testedge::FakeEdge;

constexpr auto kWait = 10s;
constexpr auto kRunWait = 60s;  // a terminal run types its prompt and waits for quiet
constexpr const char* kToken = "e2e-persist-token-7d2b";
const std::string kTools = VUMO_TEST_TOOLS;

// The process id a stand-in wrote to `file`, or 0.
pid_t readPid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Whether `pid` has ended (gone, or only waiting to be reaped), within a generous wait.
bool processEnded(pid_t pid) { return pid > 0 && vumo::testing::GoneWithin(pid, kWait); }

struct profile {
  std::string target, tool, mode;
  std::vector<std::string> args;
  bool terminal;
  std::string firstAnswer, secondAnswer;
};

class PersistentE2ETest : public ScratchTest {
 protected:
  PersistentE2ETest() : ScratchTest("vumo-e2e-persist") {}
  void TearDown() override {
    if (node_ && node_->Running()) {
      node_->Signal(SIGKILL);
      node_->Wait(kWait);
    }
    ScratchTest::TearDown();
  }

  fs::path pidFile(const std::string& target) const { return dir_ / (target + ".pid"); }

  vumo::RegisterResponse reply(const std::vector<profile>& profiles) const {
    vumo::RegisterResponse r = testedge::Options::DefaultReply();
    auto* a = r.mutable_config()->add_adapters();
    a->set_type("cli");
    a->set_enabled(true);
    auto* cli = a->mutable_cli();
    for (const auto& p : profiles) {
      vumo::CLIProfileConfig c;
      c.set_command(kTools + "/" + p.tool);
      for (const auto& arg : p.args) c.add_args(arg);
      c.add_env("VUMO_STANDIN_PIDFILE=" + pidFile(p.target).string());
      c.set_persistent(true);
      c.set_terminal(p.terminal);
      c.set_mode(p.mode);
      c.set_response_idle_timeout_ms(p.terminal ? 600 : 300);
      // Long enough for the stand-in's interpreter to start on a loaded machine.
      if (p.terminal) c.set_startup_idle_timeout_ms(2500);
      (*cli->mutable_profiles())[p.target] = c;
    }
    r.mutable_config()->mutable_runtime()->set_workspace_root((dir_ / "ws").string());
    return r;
  }

  // Starts the edge and the node, and waits until the node serves.
  void startNode(const std::vector<profile>& profiles) {
    testedge::Options opts;
    opts.reply = reply(profiles);
    auto edge = FakeEdge::Start(std::move(opts));
    ASSERT_TRUE(edge.ok()) << edge.error().message();
    edge_ = std::move(*edge);
    std::ofstream(dir_ / "node.yaml")
        << "transport:\n  edge_addr: \"" << edge_->Addr() << "\"\n  token: \"" << kToken
        << "\"\nlogging:\n  level: info\nmetrics:\n  port: " << FreePort() << "\n";
    node_ = std::make_unique<Process>(
        std::vector<std::string>{VUMO_NODE_BINARY, "serve", "-c", "node.yaml"}, dir_.string(),
        "node");
    ASSERT_TRUE(node_->started());
    // Eager sessions start (start-up drains included) before the node registers its
    // handler: a transport status answered without error means it serves.
    if (WaitServing(*edge_, 0, 30s)) return;
    FAIL() << "node not serving: " << node_->Stderr();
  }

  // Runs `prompt` on `target` and returns its events once it has ended.
  std::vector<vumo::RunEvent> run(const std::string& runID, const std::string& target,
                                  const std::string& prompt) {
    vumo::RunRequest req;
    req.set_run_id(runID);
    req.set_adapter("cli");
    req.set_target(target);
    req.set_timeout_sec(120);
    *req.mutable_input() = JsonToStruct({{"prompt", prompt}});
    EXPECT_TRUE(edge_->SendRun(req).ok());
    bool ended = edge_->WaitForEvents(
        runID,
        [](const std::vector<vumo::RunEvent>& evs) {
          return !evs.empty() && (evs.back().type() == "complete" || evs.back().type() == "error" ||
                                  evs.back().type() == "cancelled");
        },
        kRunWait);
    EXPECT_TRUE(ended) << runID << ": " << node_->Stderr();
    return edge_->Events(runID);
  }

  std::map<std::string, std::string> sessionList() {
    vumo::NodeCommandRequest req;
    req.set_request_id("list");
    req.set_type(vumo::NODE_COMMAND_TYPE_SESSION_LIST);
    req.set_adapter("cli");
    auto r = edge_->SendCommand(req, kWait);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return {};
    EXPECT_EQ(r->error(), "");
    return {r->result().begin(), r->result().end()};
  }

  std::unique_ptr<FakeEdge> edge_;
  std::unique_ptr<Process> node_;
};

std::string deltas(const std::vector<vumo::RunEvent>& events) {
  std::string all;
  for (const auto& ev : events) {
    if (ev.type() == "delta") all += ev.delta();
  }
  return all;
}

// Two runs on each session: the second hands out only its own answer. The sessions show
// in "session_list"; terminating one ends its process, and the next run starts a new one.
TEST_F(PersistentE2ETest, SessionsKeepTheirToolBetweenRunsUntilTerminated) {
  const std::vector<profile> profiles = {
      {"pipe-agent",
       "persistent-standin",
       "",
       {"echo"},
       false,
       "echo: first question\n",
       "echo: second question\n"},
      // Today's trust screen ("No, exit" first and selected), started with the node.
      {"claude-tui",
       "claude-standin",
       "",
       {"no-first"},
       true,
       "Hello from the stand-in: first question",
       "Hello from the stand-in: second question"},
      // The older order ("Yes" first), started by its first run.
      {"claude-tui-lazy",
       "claude-standin",
       "persistent-lazy",
       {"yes-first"},
       true,
       "Hello from the stand-in: first question",
       "Hello from the stand-in: second question"},
  };
  ASSERT_NO_FATAL_FAILURE(startNode(profiles));
  EXPECT_GT(readPid(pidFile("claude-tui")), 0) << "the eager session started with the node";
  EXPECT_EQ(readPid(pidFile("claude-tui-lazy")), 0) << "the lazy session waits for its run";

  for (const auto& p : profiles) {
    auto first = run(p.target + "-1", p.target, "first question");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().type(), "complete") << p.target << ": " << first.back().error();
    EXPECT_EQ(deltas(first), p.firstAnswer) << p.target;
    pid_t pid = readPid(pidFile(p.target));

    auto second = run(p.target + "-2", p.target, "second question");
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back().type(), "complete") << p.target << ": " << second.back().error();
    EXPECT_EQ(deltas(second), p.secondAnswer) << p.target;
    EXPECT_EQ(second.back().message(), p.terminal ? "prompt-ready" : "idle-timeout");
    EXPECT_EQ(readPid(pidFile(p.target)), pid) << p.target << ": one process for both runs";
    // What each run cost, its own share of the session's process: the CPU time; the usage
    // is the word count, since no tool prints its tokens on a screen or a plain line.
    for (const auto* ev : {&first.back(), &second.back()}) {
      EXPECT_TRUE(ev->metadata().contains("cpu_seconds")) << p.target;
      EXPECT_EQ(ev->metadata().contains("usage_source") ? ev->metadata().at("usage_source") : "",
                "words")
          << p.target;
    }
  }

  auto list = sessionList();
  EXPECT_EQ(list["count"], "3");
  EXPECT_EQ(list["sessions"],
            "persistent:claude-tui-lazy/default,persistent:claude-tui/default,"
            "persistent:pipe-agent/default");

  for (const auto& p : profiles) {
    pid_t pid = readPid(pidFile(p.target));
    vumo::CancelRequest cancel;
    cancel.set_adapter("cli");
    cancel.set_target(p.target);
    cancel.set_action(vumo::CANCEL_ACTION_TERMINATE_SESSION);
    ASSERT_TRUE(edge_->SendCancel(cancel).ok());
    EXPECT_TRUE(processEnded(pid)) << p.target << " pid " << pid;
  }
  list = sessionList();
  EXPECT_EQ(list["count"], "0");

  // A terminated session is gone for good: the next run starts a fresh process.
  pid_t old = readPid(pidFile("pipe-agent"));
  auto again = run("pipe-agent-3", "pipe-agent", "third question");
  EXPECT_EQ(deltas(again), "echo: third question\n");
  EXPECT_NE(readPid(pidFile("pipe-agent")), old);

  // Stopping the node ends every session's process.
  pid_t last = readPid(pidFile("pipe-agent"));
  node_->Signal(SIGINT);
  EXPECT_EQ(node_->Wait(kWait), 0) << node_->Stderr();
  EXPECT_TRUE(processEnded(last));

  // The history keeps each persistent run's cost.
  Process runs(
      {VUMO_NODE_BINARY, "runs", "--db", (dir_ / "ws/vumo.db").string(), "--json", "--limit", "0"},
      dir_.string(), "runs");
  ASSERT_EQ(runs.Wait(kWait), 0) << runs.Stderr();
  std::map<std::string, nlohmann::json> rows;
  std::istringstream lines(runs.Stdout());
  for (std::string line; std::getline(lines, line);) {
    auto row = nlohmann::json::parse(line);
    rows[row["run_id"].get<std::string>()] = row;
  }
  for (const char* runID : {"pipe-agent-1", "claude-tui-2", "claude-tui-lazy-1"}) {
    ASSERT_TRUE(rows.count(runID)) << runs.Stdout();
    EXPECT_TRUE(rows[runID]["cpu_seconds"].is_number()) << rows[runID].dump();
    EXPECT_EQ(rows[runID]["usage_source"], "words") << rows[runID].dump();
  }
}

}  // namespace
}  // namespace vumo::e2e
