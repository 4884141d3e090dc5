// vumo-node as an operator runs it: the real executable against an edge on loopback,
// watched through its console, its logs, its exit status, its run history and its HTTP
// endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/node/internal/adapters/cli/opencode_test_server.h"
#include "apps/node/internal/adapters/httpclient/test_server.h"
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

constexpr auto kWait = 10s;  // generous: the sanitized build starts slowly
constexpr const char* kToken = "e2e-token-4f1c9a";

// One row of the run history, read back with SQLite itself.
struct row {
  std::string status;
  std::string error;
};

std::optional<row> readRun(const fs::path& db, const std::string& runID) {
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(conn);
    return std::nullopt;
  }
  sqlite3_stmt* stmt = nullptr;
  std::optional<row> out;
  if (sqlite3_prepare_v2(conn, "SELECT status, COALESCE(error, '') FROM runs WHERE run_id = ?", -1,
                         &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, runID.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      out = row{reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1))};
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

vumo::RegisterResponse mockReply(const std::string& workspaceRoot, int concurrency = 0) {
  vumo::RegisterResponse r = testedge::Options::DefaultReply();
  auto* a = r.mutable_config()->add_adapters();
  a->set_type("mock");
  a->set_enabled(true);
  r.mutable_config()->mutable_runtime()->set_workspace_root(workspaceRoot);
  r.mutable_config()->mutable_runtime()->set_concurrency(concurrency);
  return r;
}

vumo::RunRequest mockRun(const std::string& id, const std::string& prompt) {
  vumo::RunRequest run;
  run.set_run_id(id);
  run.set_adapter("mock");
  run.set_target("mock-echo");
  *run.mutable_input() = JsonToStruct({{"prompt", prompt}});
  return run;
}

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "w" + std::to_string(i) + " ";
  return s;
}

class NodeE2ETest : public ScratchTest {
 protected:
  NodeE2ETest() : ScratchTest("vumo-e2e") {}
  void TearDown() override {
    // Whatever happened, the token never reaches the console or the logs.
    for (auto& p : procs_) {
      EXPECT_EQ(p->Stdout().find(kToken), std::string::npos);
      EXPECT_EQ(p->Stderr().find(kToken), std::string::npos);
    }
    ScratchTest::TearDown();
  }

  std::unique_ptr<FakeEdge> startEdge(testedge::Options opts) {
    auto edge = FakeEdge::Start(std::move(opts));
    EXPECT_TRUE(edge.ok());
    return edge.ok() ? std::move(*edge) : nullptr;
  }

  // Writes the node's configuration (with `extra` YAML appended) and starts `vumo-node
  // serve` in the test's folder; its output files are named after `name`.
  Process& startNode(const std::string& edgeAddr, int metricsPort, const std::string& extra = "",
                     const std::string& name = "node") {
    std::ofstream(dir_ / (name + ".yaml"))
        << "transport:\n  edge_addr: \"" << edgeAddr << "\"\n  token: \"" << kToken
        << "\"\nlogging:\n  level: info\nmetrics:\n  port: " << metricsPort << "\n"
        << extra;
    return start({VUMO_NODE_BINARY, "serve", "-c", name + ".yaml"}, name);
  }

  static bool waitServing(FakeEdge& edge, size_t node = 0) {
    return WaitServing(edge, node, kWait);
  }

  // SIGINT, and the exit status.
  static std::optional<int> interrupt(Process& node) {
    node.Signal(SIGINT);
    return node.Wait(kWait);
  }
};

// The development edge sends a run; the node streams it to the edge and to its console and
// records it; the edge ends when the run completes, and the node serves on without it.
TEST_F(NodeE2ETest, RunThroughTheDevelopmentEdgeIsStreamedAndRecorded) {
  int edgePort = FreePort();
  std::ofstream(dir_ / "edge.yaml")
      << "adapters:\n  - type: mock\nruntime:\n  workspace_root: " << (dir_ / "ws").string()
      << "\n";
  Process& edge =
      start({VUMO_DEVEDGE_BINARY, "--port", std::to_string(edgePort), "--adapters", "edge.yaml",
             "--token", kToken, "--run-id", "run-e2e", "--run-prompt", "hello from the edge"},
            "edge");
  ASSERT_TRUE(edge.WaitStdout("listening on", kWait)) << edge.Stderr();
  Process& node = startNode("127.0.0.1:" + std::to_string(edgePort), FreePort());

  EXPECT_EQ(edge.Wait(kWait), 0) << edge.Stdout();
  std::string edgeOut = edge.Stdout();
  for (const char* delta : {"echo: ", "hello ", "from ", "the ", "edge "}) {
    EXPECT_NE(edgeOut.find(std::string("type=delta delta=\"") + delta + "\""), std::string::npos)
        << edgeOut;
  }
  EXPECT_NE(edgeOut.find("[run-event] run_id=run-e2e type=complete message=\"mock execution "
                         "complete\" usage=4/5"),
            std::string::npos);

  // The edge went away: the node shows the notice and serves on without a link.
  ASSERT_TRUE(node.WaitStdout("[edge-event] disconnected reason=\"transport_closed\"", kWait))
      << node.Stdout();
  std::string console = node.Stdout();
  EXPECT_NE(
      console.find("[edge-message] hello from the edge\n"
                   "[node-event] start run_id=run-e2e\n"
                   "[node-message] echo: hello from the edge \n"
                   "[node-event] complete run_id=run-e2e detail=\"mock execution complete\"\n"),
      std::string::npos)
      << console;
  EXPECT_TRUE(node.Running());
  EXPECT_EQ(interrupt(node), 0);

  auto run = readRun(dir_ / "ws/vumo.db", "run-e2e");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, "completed");
  EXPECT_EQ(run->error, "");
  // The history holds tools' output: for the node's user only.
  for (const char* file : {"ws/vumo.db", "ws/vumo.db.lock"}) {
    EXPECT_EQ(fs::status(dir_ / file).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
}

TEST_F(NodeE2ETest, InterruptWhileRunsExecuteStopsCleanly) {
  testedge::Options opts;
  opts.reply = mockReply((dir_ / "ws").string());
  auto edge = startEdge(opts);
  Process& node = startNode(edge->Addr(), FreePort());
  ASSERT_TRUE(waitServing(*edge)) << node.Stderr();

  // Twelve runs streaming when the signal comes: they all end together at the stop.
  std::vector<std::string> ids;
  for (int i = 1; i <= 12; ++i) ids.push_back("long-" + std::to_string(i));
  for (const std::string& id : ids) ASSERT_TRUE(edge->SendRun(mockRun(id, words(300))).ok());
  for (const std::string& id : ids) {
    ASSERT_TRUE(edge->WaitForEvents(
        id, [](const auto& evs) { return evs.size() >= 3; }, kWait))
        << id;
  }

  EXPECT_EQ(interrupt(node), 0) << node.Stderr();
  EXPECT_NE(node.Stdout().find("[edge-event] disconnected reason=\"local_shutdown\" "
                               "transport_close_reason=\"local_close\""),
            std::string::npos)
      << node.Stdout();
  EXPECT_TRUE(edge->WaitForLinkClosed(0, kWait));
  // The stop cancelled the runs and waited for them before it closed the link: the edge
  // has each one's single terminal event, and the history agrees.
  int told = 0;
  for (const std::string& id : ids) {
    auto events = edge->Events(id);
    const auto terminal = std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.type() == "complete" || e.type() == "error" || e.type() == "cancelled";
    });
    EXPECT_EQ(terminal, 1) << id;
    if (!events.empty() && events.back().type() == "cancelled") ++told;
    auto run = readRun(dir_ / "ws/vumo.db", id);
    ASSERT_TRUE(run.has_value()) << id;
    EXPECT_EQ(run->status, "cancelled") << id;
    EXPECT_EQ(run->error, "node stopped") << id;
  }
  EXPECT_EQ(told, 12) << node.Stderr();
}

// A node killed outright leaves its runs "running"; the next node on the same workspace
// records them "failed" and says so once. While a node runs, a second one on its
// workspace is refused at start.
TEST_F(NodeE2ETest, KilledNodesRunsAreRecordedFailedByTheNextNode) {
  testedge::Options opts;
  opts.reply = mockReply((dir_ / "ws").string());
  auto edge = startEdge(opts);
  Process& first = startNode(edge->Addr(), FreePort(), "", "first");
  ASSERT_TRUE(waitServing(*edge, 0)) << first.Stderr();
  ASSERT_TRUE(edge->SendRun(mockRun("k-1", words(300))).ok());
  ASSERT_TRUE(edge->SendRun(mockRun("k-2", words(300))).ok());
  ASSERT_TRUE(edge->WaitForEvents(
      "k-2", [](const auto& evs) { return evs.size() >= 2; }, kWait));

  Process& twin = startNode(edge->Addr(), FreePort(), "", "twin");
  EXPECT_EQ(twin.Wait(kWait), 1);
  EXPECT_NE(twin.Stderr().find("Error: bootstrap: store: store: lock " +
                               (dir_ / "ws/vumo.db.lock").string() +
                               ": another node is using this run history\n"),
            std::string::npos)
      << twin.Stderr();
  EXPECT_EQ(readRun(dir_ / "ws/vumo.db", "k-1")->status, "running");  // untouched by the twin

  first.Signal(SIGKILL);
  ASSERT_TRUE(first.Wait(kWait).has_value());
  EXPECT_EQ(readRun(dir_ / "ws/vumo.db", "k-1")->status, "running");

  Process& next = startNode(edge->Addr(), FreePort(), "", "next");
  ASSERT_TRUE(waitServing(*edge, 2)) << next.Stderr();
  for (const char* id : {"k-1", "k-2"}) {
    auto run = readRun(dir_ / "ws/vumo.db", id);
    ASSERT_TRUE(run.has_value()) << id;
    EXPECT_EQ(run->status, "failed") << id;
    EXPECT_EQ(run->error, "node stopped before the run ended") << id;
  }
  const std::string logs = next.Stderr();
  const std::string warning = "\"msg\":\"runs left running by an earlier node recorded failed\"";
  ASSERT_NE(logs.find(warning), std::string::npos) << logs;
  EXPECT_EQ(logs.find(warning), logs.rfind(warning));
  const std::string line =
      logs.substr(logs.rfind('\n', logs.find(warning)) + 1,
                  logs.find('\n', logs.find(warning)) - logs.rfind('\n', logs.find(warning)) - 1);
  EXPECT_NE(line.find("\"level\":\"warn\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"count\":2"), std::string::npos) << line;
  EXPECT_EQ(interrupt(next), 0);
}

// With a drain time, the first SIGTERM lets executing runs finish and reach the edge,
// while a run sent during the drain is refused; the node then stops at once, 0. The last
// two runs end together, so the node stops right behind their two terminal events: the
// edge must still get each of them, once.
TEST_F(NodeE2ETest, DrainLetsExecutingRunsFinishAndRefusesNewOnes) {
  // The executing runs are a stand-in tool that answers once, then waits until the test
  // opens its gate (one for each run): they are surely executing when the late run
  // arrives.
  const std::vector<std::string> gatedRuns = {"d-1", "d-2", "d-3"};
  testedge::Options opts;
  opts.reply = mockReply((dir_ / "ws").string());
  auto* cli = opts.reply.mutable_config()->add_adapters();
  cli->set_type("cli");
  cli->set_enabled(true);
  for (const std::string& id : gatedRuns) {
    vumo::CLIProfileConfig& gated = (*cli->mutable_cli()->mutable_profiles())[id];
    gated.set_command(VUMO_AGENT_STANDIN);
    for (const std::string& arg :
         std::vector<std::string>{"say:started", "wait:" + (dir_ / id).string(), "say:finished"}) {
      gated.add_args(arg);
    }
  }
  auto edge = startEdge(opts);
  Process& node = startNode(edge->Addr(), FreePort(), "shutdown:\n  drain_timeout: 60s\n");
  ASSERT_TRUE(waitServing(*edge)) << node.Stderr();
  for (const std::string& id : gatedRuns) {
    vumo::RunRequest run = mockRun(id, "go");
    run.set_adapter("cli");
    run.set_target(id);
    ASSERT_TRUE(edge->SendRun(run).ok());
  }
  for (const std::string& id : gatedRuns) {
    ASSERT_TRUE(edge->WaitForEventType(id, "delta", kWait)) << id << node.Stderr();
  }

  const auto began = Clock::now();
  node.Signal(SIGTERM);
  ASSERT_TRUE(node.WaitStderr("\"msg\":\"draining runs\"", kWait)) << node.Stderr();
  ASSERT_TRUE(edge->SendRun(mockRun("d-late", "too late")).ok());
  ASSERT_TRUE(edge->WaitForEventType("d-late", "error", kWait));
  auto refused = edge->Events("d-late");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].error(), "node is stopping");
  // Still draining: the node waits for its runs.
  EXPECT_FALSE(node.Wait(500ms).has_value());
  // One run on its own, as runs end on their own; then the last two at once.
  std::ofstream(dir_ / "d-1").close();
  ASSERT_TRUE(edge->WaitForEventType("d-1", "complete", kWait));
  EXPECT_FALSE(node.Wait(500ms).has_value());
  std::ofstream(dir_ / "d-2").close();
  std::ofstream(dir_ / "d-3").close();

  EXPECT_EQ(node.Wait(kWait + 10s), 0) << node.Stderr();
  EXPECT_LT(Clock::now() - began, 30s);  // it stopped when the runs ended, not at 60 s
  EXPECT_TRUE(edge->WaitForLinkClosed(0, kWait));
  for (const std::string& id : gatedRuns) {
    // The link is gone: what the edge has now is all it will ever get.
    auto events = edge->Events(id);
    ASSERT_FALSE(events.empty()) << id;
    EXPECT_EQ(events.back().type(), "complete") << id << node.Stderr();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const vumo::RunEvent& e) { return e.type() == "complete"; }),
              1)
        << id;
    auto run = readRun(dir_ / "ws/vumo.db", id);
    ASSERT_TRUE(run.has_value()) << id;
    EXPECT_EQ(run->status, "completed") << id;
  }
  auto late = readRun(dir_ / "ws/vumo.db", "d-late");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->status, "rejected");
  EXPECT_EQ(late->error, "node is stopping");
  EXPECT_NE(node.Stderr().find("\"msg\":\"runs drained\""), std::string::npos);
}

// A run that outlives the drain, or a second signal during it: the node stops then, and
// the run is cancelled, recorded as stopped and told so, never left "running".
TEST_F(NodeE2ETest, DrainEndsAtItsTimeOrOnASecondSignal) {
  struct Case {
    const char* name;
    const char* drain;
    bool secondSignal;
    const char* log;
  } cases[] = {
      {"time-over", "1500ms", false, "drain time over, stopping"},
      {"second-signal", "5m", true, "second stop signal, stopping at once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testedge::Options opts;
    opts.reply = mockReply((dir_ / c.name).string());
    auto edge = startEdge(opts);
    Process& node = startNode(edge->Addr(), FreePort(),
                              std::string("shutdown:\n  drain_timeout: ") + c.drain + "\n",
                              std::string("node-") + (c.secondSignal ? "second" : "time"));
    ASSERT_TRUE(waitServing(*edge)) << node.Stderr();
    ASSERT_TRUE(edge->SendRun(mockRun("slow", words(1000))).ok());  // about 30 s
    ASSERT_TRUE(edge->WaitForEventType("slow", "start", kWait));

    const auto began = Clock::now();
    node.Signal(SIGTERM);
    ASSERT_TRUE(node.WaitStderr("\"msg\":\"draining runs\"", kWait)) << node.Stderr();
    if (c.secondSignal) node.Signal(SIGINT);
    EXPECT_EQ(node.Wait(kWait + 5s), 0) << node.Stderr();
    EXPECT_LT(Clock::now() - began, 20s);
    EXPECT_NE(node.Stderr().find(std::string("\"msg\":\"") + c.log + "\""), std::string::npos)
        << node.Stderr();
    EXPECT_TRUE(edge->WaitForLinkClosed(0, kWait));
    // Cancelled by the stop, the run still told the edge before the link closed.
    auto events = edge->Events("slow");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type(), "cancelled") << node.Stderr();
    auto run = readRun(dir_ / c.name / "vumo.db", "slow");
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, "cancelled");
    EXPECT_EQ(run->error, "node stopped");
  }
}

// The one slow test: the start's 15 s limit is the point.
TEST_F(NodeE2ETest, EdgeThatNeverAnswersRegistrationFailsTheStartAt15s) {
  testedge::Options opts;
  opts.answer_from_attempt = 0;
  auto edge = startEdge(opts);
  auto began = Clock::now();
  Process& node = startNode(edge->Addr(), FreePort());
  auto status = node.Wait(20s);
  auto took = Clock::now() - began;
  EXPECT_EQ(status, 1);
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 18s);
  EXPECT_NE(node.Stderr().find("Error: bootstrap: dial edge: context deadline exceeded\n"),
            std::string::npos)
      << node.Stderr();
  EXPECT_EQ(node.Stderr().find("AddressSanitizer"), std::string::npos);
}

TEST_F(NodeE2ETest, UnreachableEdgeFailsTheStartWithOneLine) {
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Process& node = startNode(addr, FreePort());
  EXPECT_EQ(node.Wait(kWait), 1);
  // The start-up line (a JSON log entry) comes first; the failure is the one line after.
  const std::string err = node.Stderr();
  const std::string failure = "Error: bootstrap: dial edge: transport: dial edge " + addr +
                              ": dial tcp " + addr + ": connect: connection refused\n";
  ASSERT_GE(err.size(), failure.size()) << err;
  EXPECT_EQ(err.substr(err.size() - failure.size()), failure) << err;
  EXPECT_EQ(err.rfind("{\"level\":\"info\"", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(node.Stdout(), "");
}

TEST_F(NodeE2ETest, WorkspaceUnderAPlainFileFailsTheStart) {
  std::ofstream(dir_ / "plain") << "x";
  testedge::Options opts;
  opts.reply = mockReply((dir_ / "plain/ws").string());
  auto edge = startEdge(opts);
  Process& node = startNode(edge->Addr(), FreePort());
  EXPECT_EQ(node.Wait(kWait), 1);
  EXPECT_NE(node.Stderr().find("Error: bootstrap: workspace: mkdir " + (dir_ / "plain").string() +
                               ": not a directory\n"),
            std::string::npos)
      << node.Stderr();
  EXPECT_TRUE(edge->WaitForLinkClosed(0, kWait));
}

TEST_F(NodeE2ETest, TakenMetricsPortLeavesRunsServed) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  testedge::Options opts;
  opts.reply = mockReply((dir_ / "ws").string());
  auto edge = startEdge(opts);
  Process& node = startNode(edge->Addr(), ntohs(addr.sin_port));
  ASSERT_TRUE(waitServing(*edge));
  EXPECT_TRUE(node.WaitStderr("\"msg\":\"metrics server exited\"", kWait)) << node.Stderr();
  EXPECT_NE(node.Stderr().find("\"level\":\"warn\""), std::string::npos);

  ASSERT_TRUE(edge->SendRun(mockRun("after-metrics", "still served")).ok());
  EXPECT_TRUE(edge->WaitForEventType("after-metrics", "complete", kWait));
  EXPECT_EQ(interrupt(node), 0);
  close(fd);
}

// The edge drops the link: the node prints the notice, keeps its endpoint, cannot be
// reached for runs any more, and still stops cleanly.
TEST_F(NodeE2ETest, EdgeDroppingTheLinkLeavesTheNodeServingWithoutIt) {
  testedge::Options opts;
  opts.reply = mockReply((dir_ / "ws").string());
  auto edge = startEdge(opts);
  int metricsPort = FreePort();
  Process& node = startNode(edge->Addr(), metricsPort);
  ASSERT_TRUE(waitServing(*edge));

  edge->DropLink(0);
  ASSERT_TRUE(node.WaitStdout("[edge-event] disconnected reason=\"transport_closed\"", kWait))
      << node.Stdout();
  EXPECT_FALSE(edge->SendRun(mockRun("too-late", "x")).ok());
  EXPECT_FALSE(node.Wait(1s).has_value());  // a node that exits on the loss does so by then

  httplib::Client http("127.0.0.1", metricsPort);
  auto health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");

  EXPECT_EQ(interrupt(node), 0) << node.Stderr();
  EXPECT_EQ(node.Stderr().find("ERROR"), std::string::npos);  // no sanitizer report
  EXPECT_EQ(readRun(dir_ / "ws/vumo.db", "too-late"), std::nullopt);
}

TEST_F(NodeE2ETest, HealthAndMetricsOverHttp) {
  testedge::Options opts;
  opts.reply = mockReply("");  // no workspace: vumo.db in the working directory
  auto edge = startEdge(opts);
  int metricsPort = FreePort();
  Process& node = startNode(edge->Addr(), metricsPort);
  ASSERT_TRUE(waitServing(*edge));

  httplib::Client http("127.0.0.1", metricsPort);
  http.set_connection_timeout(2, 0);
  auto health = http.Get("/healthz");
  for (int i = 0; i < 100 && !health; ++i) {  // the endpoint starts just after the handler
    std::this_thread::sleep_for(20ms);
    health = http.Get("/healthz");
  }
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok");
  auto post = http.Post("/healthz", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "ok");

  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  for (const char* name : {"process_resident_memory_bytes", "process_cpu_seconds_total",
                           "process_open_fds", "process_start_time_seconds"}) {
    EXPECT_NE(metrics->body.find(name), std::string::npos) << name;
  }
  auto missing = http.Get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  node.Signal(SIGTERM);  // a terminate signal stops the node as an interrupt does
  EXPECT_EQ(node.Wait(kWait), 0);
  EXPECT_NE(node.Stdout().find("disconnected reason=\"local_shutdown\""), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "vumo.db"));
}

// The development edge's configuration with one CLI profile of the stand-in agent tool.
void writeCLIEdgeConfig(const fs::path& file, const fs::path& ws, const std::string& args,
                        const std::string& format) {
  std::ofstream(file) << "adapters:\n  - type: cli\n    settings:\n      profiles:\n"
                      << "        standin:\n          command: " << VUMO_AGENT_STANDIN
                      << "\n          args: " << args << "\n          output_format: \"" << format
                      << "\"\nruntime:\n  workspace_root: " << ws.string() << "\n";
}

// The pid the stand-in tool printed after `tag`, as the edge showed it.
pid_t pidAfter(const std::string& edgeOut, const std::string& tag) {
  std::smatch m;
  if (!std::regex_search(edgeOut, m, std::regex(tag + " ([0-9]+)"))) return -1;
  return std::stoi(m[1]);
}

// A process's state letter and process group, from /proc/<pid>/stat ("pid (comm) state
// ppid pgrp ...", where comm may hold spaces and parentheses); none once it is gone.
struct procStat {
  char state = 0;
  pid_t pgrp = 0;
};
std::optional<procStat> readProcStat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  procStat st;
  pid_t ppid = 0;
  if (!(rest >> st.state >> ppid >> st.pgrp)) return std::nullopt;
  return st;
}

// A live process (a zombie left for its new parent to reap counts as gone).
bool alive(pid_t pid) {
  std::optional<procStat> st = readProcStat(pid);
  return st && st->state != 'Z';
}

// The live processes of group `pgid`.
std::vector<pid_t> liveProcessesInGroup(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    std::optional<procStat> st = readProcStat(pid);
    if (st && st->pgrp == pgid && st->state != 'Z') out.push_back(pid);
  }
  return out;
}

bool goneWithin(pid_t pid, Duration limit) {
  const auto deadline = Clock::now() + limit;
  while (alive(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A one-shot CLI run: the agent tool's JSON lines become deltas at the edge and on the
// console, and the run is recorded as completed.
TEST_F(NodeE2ETest, OneShotCLIRunStreamsTheToolsAnswer) {
  int edgePort = FreePort();
  writeCLIEdgeConfig(dir_ / "edge.yaml", dir_ / "ws", "[\"say:plain text\", \"echo-claude\"]",
                     "claude-json");
  Process& edge = start({VUMO_DEVEDGE_BINARY, "--port", std::to_string(edgePort), "--adapters",
                         "edge.yaml", "--token", kToken, "--run-id", "cli-1", "--adapter", "cli",
                         "--target", "standin", "--run-prompt", "answer in three"},
                        "edge");
  ASSERT_TRUE(edge.WaitStdout("listening on", kWait)) << edge.Stderr();
  Process& node = startNode("127.0.0.1:" + std::to_string(edgePort), FreePort());

  EXPECT_EQ(edge.Wait(kWait), 0) << edge.Stdout();
  std::string edgeOut = edge.Stdout();
  for (const char* delta : {"answer ", "in ", "three "}) {
    EXPECT_NE(edgeOut.find(std::string("type=delta delta=\"") + delta + "\""), std::string::npos)
        << edgeOut;
  }
  EXPECT_NE(edgeOut.find("[run-event] run_id=cli-1 type=complete message=\"cli execution "
                         "complete\" usage=3/3"),
            std::string::npos)
      << edgeOut;
  ASSERT_TRUE(node.WaitStdout("[node-event] complete run_id=cli-1", kWait)) << node.Stdout();
  EXPECT_NE(node.Stdout().find("[node-message] answer in three \n"), std::string::npos);
  EXPECT_EQ(interrupt(node), 0);
  auto run = readRun(dir_ / "ws/vumo.db", "cli-1");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, "completed");
}

// A cancel and a time limit end the tool and the helper it started, at once, with one
// "cancelled" event; the run is recorded as cancelled.
TEST_F(NodeE2ETest, CancelAndTimeLimitEndTheToolAndItsHelpers) {
  struct Case {
    std::string runID;
    std::vector<std::string> flags;
    std::string reason;
  } cases[] = {
      {"cli-cancel", {"--cancel-after-ms", "2000"}, "user-cancel"},
      {"cli-timeout", {"--timeout-sec", "2"}, "timeout"},
  };
  writeCLIEdgeConfig(dir_ / "edge.yaml", dir_ / "ws",
                     "[\"pid\", \"helper\", \"ignore-term\", \"sleep:120\"]", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runID);
    int edgePort = FreePort();
    std::vector<std::string> argv = {VUMO_DEVEDGE_BINARY,
                                     "--port",
                                     std::to_string(edgePort),
                                     "--adapters",
                                     "edge.yaml",
                                     "--token",
                                     kToken,
                                     "--run-id",
                                     c.runID,
                                     "--adapter",
                                     "cli",
                                     "--target",
                                     "standin",
                                     "--run-prompt",
                                     "wait"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    Process& edge = start(argv, "edge-" + c.runID);
    ASSERT_TRUE(edge.WaitStdout("listening on", kWait)) << edge.Stderr();
    Process& node = startNode("127.0.0.1:" + std::to_string(edgePort), FreePort());

    EXPECT_EQ(edge.Wait(30s), 1) << edge.Stdout();
    std::string edgeOut = edge.Stdout();
    EXPECT_NE(edgeOut.find("[run-event] run_id=" + c.runID + " type=cancelled message=\"" +
                           c.reason + "\""),
              std::string::npos)
        << edgeOut;
    pid_t tool = pidAfter(edgeOut, "tool-pid");
    pid_t helper = pidAfter(edgeOut, "helper-pid");
    ASSERT_GT(tool, 0) << edgeOut;
    ASSERT_GT(helper, 0) << edgeOut;
    EXPECT_TRUE(goneWithin(tool, kWait));
    EXPECT_TRUE(goneWithin(helper, kWait));
    EXPECT_EQ(interrupt(node), 0);
    auto run = readRun(dir_ / "ws/vumo.db", c.runID);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, "cancelled");
  }
}

// The edge asks for a CLI target's usage limits: the node drives the tool's status screen
// on a pseudo-terminal and answers with what it read; the tool and the helper it started
// are gone afterwards.
TEST_F(NodeE2ETest, UsageStatusThroughTheDevelopmentEdge) {
  const fs::path tool = dir_ / "codex";
  std::ofstream(tool) << "#!/bin/sh\nexec " << VUMO_STATUS_STANDIN << " codex,linger '"
                      << (dir_ / "tool.pid").string() << "' \"$@\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  int edgePort = FreePort();
  std::ofstream(dir_ / "edge.yaml")
      << "adapters:\n  - type: cli\n    settings:\n      profiles:\n"
      << "        codex:\n          command: " << tool.string()
      << "\nruntime:\n  workspace_root: " << (dir_ / "ws").string() << "\n";
  Process& edge = start({VUMO_DEVEDGE_BINARY, "--port", std::to_string(edgePort), "--adapters",
                         "edge.yaml", "--token", kToken, "--command", "usage_status", "--adapter",
                         "cli", "--target", "codex", "--command-timeout-sec", "60"},
                        "edge");
  ASSERT_TRUE(edge.WaitStdout("listening on", kWait)) << edge.Stderr();
  Process& node = startNode("127.0.0.1:" + std::to_string(edgePort), FreePort());

  EXPECT_EQ(edge.Wait(90s), 0) << edge.Stdout() << edge.Stderr();
  const std::string out = edge.Stdout();
  EXPECT_NE(out.find("[command-reply] request_id="), std::string::npos) << out;
  EXPECT_NE(out.find(" type=usage_status adapter=\"cli\" "), std::string::npos) << out;
  EXPECT_NE(out.find(" daily_limit=\"72%\" daily_reset_time=\"14:05\" weekly_limit=\"15%\" "
                     "weekly_reset_time=\"09:00 on 20 Dec\" usage_metadata={daily_label=\"5h "
                     "limit\" weekly_label=\"Weekly limit\"}"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("error="), std::string::npos) << out;

  pid_t pgid = 0;
  std::ifstream(dir_ / "tool.pid") >> pgid;
  ASSERT_GT(pgid, 0);
  std::vector<pid_t> left = liveProcessesInGroup(pgid);
  for (auto until = Clock::now() + kWait; !left.empty() && Clock::now() < until;
       left = liveProcessesInGroup(pgid)) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the tool's group are left";
  EXPECT_EQ(interrupt(node), 0) << node.Stderr();
}

// A stand-in Ollama server: a chat streamed as several JSON values per chunk and values
// split across chunks, the model list, and an echo of pass-through requests. A chat for
// the model "stall" sends one chunk and then nothing.
void serveOllama(adapters::httpclient::TestServer& srv) {
  using End = adapters::httpclient::TestServer::End;
  srv.http().Post("/api/chat", [&srv](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("\"model\":\"stall\"") != std::string::npos) {
      return srv.StreamPieces(res, {R"({"message":{"content":"first"}})"}, End::kStall);
    }
    srv.StreamPieces(res,
                     {R"({"message":{"thinking":"hmm"}}{"message":{"content":"Hello"}})",
                      R"({"message":{"content":" world"}})", "\n{\"do",
                      R"(ne":true,"prompt_eval_count":3,"eval_count":2})"},
                     End::kDone);
  });
  srv.http().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models":[{"name":"llama3"}]})", "application/json");
  });
  srv.http().Post("/api/show", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("{\"shown\":" + req.body + "}", "application/json");
  });
}

// The development edge configures an Ollama adapter, passes a request through to the
// server's API, and runs a chat on it.
TEST_F(NodeE2ETest, OllamaRunAndPassThroughThroughTheDevelopmentEdge) {
  adapters::httpclient::TestServer ollama;
  serveOllama(ollama);
  ollama.Start();
  int edgePort = FreePort();
  std::ofstream(dir_ / "edge.yaml")
      << "adapters:\n  - type: ollama\n    name: local\n"
      << "    settings:\n      base_url: \"" << ollama.URL()
      << "/\"\nruntime:\n  workspace_root: " << (dir_ / "ws").string() << "\n";
  Process& edge = start({VUMO_DEVEDGE_BINARY,
                         "--port",
                         std::to_string(edgePort),
                         "--adapters",
                         "edge.yaml",
                         "--command",
                         "ollama_api",
                         "--adapter",
                         "local",
                         "--command-metadata",
                         "ollama_method=post",
                         "--command-metadata",
                         "ollama_path=/api/show",
                         "--command-metadata",
                         R"(ollama_body={"model":"llama3"})",
                         "--run-id",
                         "run-ollama",
                         "--target",
                         "llama3",
                         "--run-prompt",
                         "say hello"},
                        "edge");
  ASSERT_TRUE(edge.WaitStdout("listening on", kWait)) << edge.Stderr();
  Process& node = startNode("127.0.0.1:" + std::to_string(edgePort), FreePort());

  EXPECT_EQ(edge.Wait(kWait), 0) << edge.Stdout() << node.Stderr();
  const std::string out = edge.Stdout();
  EXPECT_NE(
      out.find(
          R"(type=ollama_api adapter="local" result={body="{\"shown\":{\"model\":\"llama3\"}}" )"
          R"(content_type="application/json" status_code="200"})"),
      std::string::npos)
      << out;
  for (const char* line : {R"(type=reasoning_delta delta="hmm")", R"(type=delta delta="Hello")",
                           R"(type=delta delta=" world")",
                           R"(type=complete message="ollama chat complete" usage=3/2)"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(interrupt(node), 0);
  auto run = readRun(dir_ / "ws/vumo.db", "run-ollama");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, "completed");
}

// A vLLM run streams to completion; an Ollama run on a server that stalls mid-answer ends
// as soon as the edge cancels it.
TEST_F(NodeE2ETest, VllmRunCompletesAndACancelledOllamaRunEndsAtOnce) {
  using End = adapters::httpclient::TestServer::End;
  adapters::httpclient::TestServer vllm;
  vllm.http().Post(
      "/v1/chat/completions", [&vllm](const httplib::Request&, httplib::Response& res) {
        vllm.StreamPieces(
            res,
            {"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
             "data: {\"choices\":[{\"delta\":{\"content\":\" there\"}}]}\n", "data: [DONE]\n"},
            End::kDone, "text/event-stream");
      });
  vllm.Start();
  adapters::httpclient::TestServer ollama;
  serveOllama(ollama);
  ollama.Start();

  testedge::Options opts;
  opts.reply = testedge::Options::DefaultReply();
  auto* config = opts.reply.mutable_config();
  auto* v = config->add_adapters();
  v->set_type("vllm");
  v->set_enabled(true);
  v->mutable_vllm()->set_endpoint(vllm.URL());
  auto* o = config->add_adapters();
  o->set_type("ollama");
  o->set_enabled(true);
  o->mutable_ollama()->set_base_url(ollama.URL());
  config->mutable_runtime()->set_workspace_root((dir_ / "ws").string());
  auto edge = startEdge(opts);
  Process& node = startNode(edge->Addr(), FreePort());
  ASSERT_TRUE(waitServing(*edge)) << node.Stderr();

  vumo::RunRequest run;
  run.set_run_id("run-vllm");
  run.set_adapter("vllm");
  run.set_target("served-model");
  *run.mutable_input() = JsonToStruct({{"prompt", "hello"}});
  ASSERT_TRUE(edge->SendRun(run).ok());
  ASSERT_TRUE(edge->WaitForEventType("run-vllm", "complete", kWait)) << node.Stderr();
  auto events = edge->Events("run-vllm");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].delta() + events[2].delta(), "Hi there");
  EXPECT_EQ(events[3].usage().output_tokens(), 2);

  run.set_run_id("run-stall");
  run.set_adapter("ollama");
  run.set_target("stall");
  ASSERT_TRUE(edge->SendRun(run).ok());
  ASSERT_TRUE(edge->WaitForEvents(
      "run-stall", [](const auto& evs) { return evs.size() >= 2; }, kWait));
  vumo::CancelRequest cancel;
  cancel.set_run_id("run-stall");
  cancel.set_action(vumo::CANCEL_ACTION_CANCEL_RUN);
  ASSERT_TRUE(edge->SendCancel(cancel).ok());
  // The stalled server never sends another byte: only the cancel can end the run.
  ASSERT_TRUE(edge->WaitForEventType("run-stall", "error", kWait));
  EXPECT_EQ(edge->Events("run-stall").back().error(),
            "ollama stream decode failed: context canceled");

  EXPECT_EQ(interrupt(node), 0);
  auto stalled = readRun(dir_ / "ws/vumo.db", "run-stall");
  ASSERT_TRUE(stalled.has_value());
  EXPECT_EQ(stalled->status, "failed");
  EXPECT_EQ(stalled->error, "ollama adapter: decode stream: context canceled");
  EXPECT_EQ(readRun(dir_ / "ws/vumo.db", "run-vllm")->status, "completed");
}

// A codex-exec conversation through restarts of the node: the second run, by a new node
// process on the same workspace, continues the conversation the first began; once the
// tool has lost it, one run fails saying so and the next begins a new one.
TEST_F(NodeE2ETest, ExecConversationSurvivesARestartAndRecoversWhenTheToolLosesIt) {
  const fs::path state = dir_ / "state";
  fs::create_directories(state);
  std::ofstream(dir_ / "edge.yaml")
      << "adapters:\n  - type: cli\n    settings:\n      profiles:\n        codex:\n"
      << "          command: " << VUMO_EXEC_STANDIN << "\n"
      << "          args: [codex, exec]\n          resume_args: [codex, exec, resume]\n"
      << "          mode: codex-exec\n          env: [\"STANDIN_STATE=" << state.string()
      << "\"]\nruntime:\n  workspace_root: " << (dir_ / "ws").string() << "\n";

  // One node process per run: start it, let the edge send the run, stop it.
  auto runOnce = [&](const std::string& runID, const std::string& prompt) {
    int edgePort = FreePort();
    Process& edge = start({VUMO_DEVEDGE_BINARY, "--port", std::to_string(edgePort), "--adapters",
                           "edge.yaml", "--token", kToken, "--run-id", runID, "--adapter", "cli",
                           "--target", "codex", "--session-id", "s1", "--run-prompt", prompt},
                          "edge-" + runID);
    EXPECT_TRUE(edge.WaitStdout("listening on", kWait)) << edge.Stderr();
    Process& node = startNode("127.0.0.1:" + std::to_string(edgePort), FreePort());
    std::optional<int> status = edge.Wait(kWait);
    EXPECT_EQ(interrupt(node), 0) << node.Stderr();
    return std::make_pair(status, edge.Stdout());
  };
  auto conversations = [&] {
    std::vector<std::string> ids;
    for (const auto& e : fs::directory_iterator(state)) {
      if (e.path().filename() != "args.log") ids.push_back(e.path().filename().string());
    }
    return ids;
  };

  auto [first, firstOut] = runOnce("x-1", "one");
  EXPECT_EQ(first, 0) << firstOut;
  ASSERT_EQ(conversations().size(), 1u);
  const std::string id = conversations()[0];

  auto [second, secondOut] = runOnce("x-2", "two");
  EXPECT_EQ(second, 0) << secondOut;
  EXPECT_NE(secondOut.find("turn 2: two"), std::string::npos) << secondOut;

  fs::remove(state / id);  // the tool forgets the conversation
  auto [third, thirdOut] = runOnce("x-3", "three");
  EXPECT_EQ(third, 1) << thirdOut;
  EXPECT_NE(thirdOut.find("the next run of this session starts a new one"), std::string::npos)
      << thirdOut;
  auto [fourth, fourthOut] = runOnce("x-4", "four");
  EXPECT_EQ(fourth, 0) << fourthOut;
  EXPECT_NE(fourthOut.find("turn 1: four"), std::string::npos) << fourthOut;

  std::ifstream in(state / "args.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "codex|exec|one");
  EXPECT_EQ(lines[1], "codex|exec|resume|" + id + "|two");
  EXPECT_EQ(lines[2], "codex|exec|resume|" + id + "|three");
  EXPECT_EQ(lines[3], "codex|exec|four");
  auto run = readRun(dir_ / "ws/vumo.db", "x-3");
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->status, "failed");
}

// An OpenCode session driven by the development edge as an operator would: several runs
// of one session go to the one server the node started for it; terminating the session
// kills that server while the node goes on.
TEST_F(NodeE2ETest, OpencodeSessionKeepsOneServerUntilTheEdgeTerminatesIt) {
  adapters::cli::fakeOpencode srv;
  srv.scripts = {
      {R"(data: {"type":"message.part.delta","properties":{"sessionID":"{sid}","field":"text","delta":"hi "}})",
       R"(data: {"type":"session.idle","properties":{"sessionID":"{sid}"}})"}};
  const fs::path pids = dir_ / "server.pids";
  std::ofstream(dir_ / "edge.yaml")
      << "adapters:\n  - type: cli\n    settings:\n      profiles:\n        oc:\n"
      << "          command: " << VUMO_OPENCODE_STANDIN << "\n          mode: opencode-sse\n"
      << "          env: [\"OPENCODE_STANDIN_URL=" << srv.url()
      << "\", \"OPENCODE_STANDIN_PIDFILE=" << pids.string() << "\"]\n"
      << "runtime:\n  workspace_root: " << (dir_ / "ws").string() << "\n";
  int edgePort = FreePort();
  Process& edge = start({VUMO_DEVEDGE_BINARY,
                         "--port",
                         std::to_string(edgePort),
                         "--adapters",
                         "edge.yaml",
                         "--token",
                         kToken,
                         "--run-id",
                         "oc",
                         "--adapter",
                         "cli",
                         "--target",
                         "oc",
                         "--session-id",
                         "s1",
                         "--run-prompt",
                         "hello",
                         "--run-count",
                         "3",
                         "--terminate-session"},
                        "edge");
  ASSERT_TRUE(edge.WaitStdout("listening on", kWait)) << edge.Stderr();
  Process& node = startNode("127.0.0.1:" + std::to_string(edgePort), FreePort());
  EXPECT_EQ(edge.Wait(3 * kWait), 0) << edge.Stdout();

  const std::string out = edge.Stdout();
  for (const char* run : {"oc-1", "oc-2", "oc-3"}) {
    EXPECT_NE(out.find(std::string("run ") + run + " ended: complete"), std::string::npos) << out;
  }
  EXPECT_NE(out.find("type=session_list adapter=\"cli\" result={count=\"0\""), std::string::npos)
      << out;
  srv.locked([&] {
    EXPECT_EQ(srv.sessionBodies.size(), 1u);
    EXPECT_EQ(srv.prompts.size(), 3u);
  });
  std::ifstream in(pids);
  std::vector<pid_t> servers;
  for (pid_t pid; in >> pid;) servers.push_back(pid);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(vumo::testing::GoneWithin(servers[0], kWait));
  EXPECT_TRUE(node.Running());
  EXPECT_EQ(interrupt(node), 0) << node.Stderr();
}

}  // namespace
}  // namespace vumo::e2e
