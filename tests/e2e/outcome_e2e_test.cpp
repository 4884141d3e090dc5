// Run outcomes as an edge that schedules on terminal events sees them, through the real
// vumo-node: a full limit kept full by the development edge's load mode, runs chained on
// a limit of one, exactly one terminal event per run, persistent sessions whose slow start
// holds up no one else, texts that stay valid UTF-8 wherever the node cuts them, and an
// OpenCode server that its memory limit ended mid-answer.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/node/internal/adapters/cli/opencode_test_server.h"
#include "packages/base/dynamic.h"
#include "packages/base/resource_group.h"
#include "packages/base/text.h"
#include "tests/e2e/process.h"
#include "tests/e2e/scratch_test.h"
#include "tests/e2e/serving.h"
#include "tests/testedge/fake_edge.h"

namespace vumo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testedge::FakeEdge;

constexpr auto kWait = 20s;  // generous: the machine running the suite is loaded
const std::string kTools = VUMO_TEST_TOOLS;

// A column of the run's history row ("status", "error", ...).
std::optional<std::string> runStatus(const fs::path& db, const std::string& runID,
                                     const std::string& column = "status") {
  sqlite3* conn = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    const std::string query = "SELECT COALESCE(" + column + ", '') FROM runs WHERE run_id = ?";
    if (sqlite3_prepare_v2(conn, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, runID.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) == SQLITE_ROW) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return out;
}

vumo::RunRequest runOf(const std::string& id, const std::string& adapter, const std::string& target,
                       const std::string& prompt) {
  vumo::RunRequest run;
  run.set_run_id(id);
  run.set_adapter(adapter);
  run.set_target(target);
  run.set_timeout_sec(60);
  *run.mutable_input() = JsonToStruct({{"prompt", prompt}});
  return run;
}

bool isTerminal(const vumo::RunEvent& ev) {
  return ev.type() == "complete" || ev.type() == "error" || ev.type() == "cancelled";
}

int terminalCount(const std::vector<vumo::RunEvent>& events) {
  int n = 0;
  for (const auto& ev : events) n += isTerminal(ev) ? 1 : 0;
  return n;
}

// Waits for the run's first terminal event.
bool waitEnded(FakeEdge& edge, const std::string& id) {
  return edge.WaitForEvents(
      id, [](const auto& evs) { return terminalCount(evs) > 0; }, kWait);
}

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

class OutcomeE2ETest : public ScratchTest {
 protected:
  OutcomeE2ETest() : ScratchTest("vumo-e2e-outcome") {}

  Process& startNode(const std::string& edgeAddr, const std::string& extra = "") {
    std::ofstream(dir_ / "node.yaml") << "transport:\n  edge_addr: \"" << edgeAddr
                                      << "\"\n  token: \"t\"\nlogging:\n  level: info\n"
                                      << "metrics:\n  port: " << metricsPort_ << "\n"
                                      << extra;
    return start({VUMO_NODE_BINARY, "serve", "-c", "node.yaml"}, "node");
  }

  // An edge that sends `config`, and a node serving it.
  std::unique_ptr<FakeEdge> serve(const vumo::NodeConfigPayload& config,
                                  const std::string& nodeExtra = "") {
    testedge::Options opts;
    opts.reply = testedge::Options::DefaultReply();
    *opts.reply.mutable_config() = config;
    opts.reply.mutable_config()->mutable_runtime()->set_workspace_root((dir_ / "ws").string());
    auto edge = FakeEdge::Start(std::move(opts));
    EXPECT_TRUE(edge.ok());
    if (!edge.ok()) return nullptr;
    Process& node = startNode((*edge)->Addr(), nodeExtra);
    EXPECT_TRUE(WaitServing(**edge, 0, kWait)) << node.Stderr();
    return std::move(*edge);
  }

  static vumo::NodeConfigPayload mockConfig(int concurrency) {
    vumo::NodeConfigPayload c;
    auto* a = c.add_adapters();
    a->set_type("mock");
    a->set_enabled(true);
    c.mutable_runtime()->set_concurrency(concurrency);
    return c;
  }

  static vumo::CLIProfileConfig* addProfile(vumo::NodeConfigPayload& c, const std::string& target) {
    vumo::AdapterConfig* cli = nullptr;
    for (auto& a : *c.mutable_adapters()) {
      if (a.type() == "cli") cli = &a;
    }
    if (cli == nullptr) {
      cli = c.add_adapters();
      cli->set_type("cli");
      cli->set_enabled(true);
    }
    return &(*cli->mutable_cli()->mutable_profiles())[target];
  }

  const int metricsPort_ = FreePort();
};

// The development edge's load mode keeps the mock's limit of 16 full, sending each next
// run the moment one ends: no run is refused and each ends in exactly one event.
TEST_F(OutcomeE2ETest, LoadModeOnAFullLimitIsNeverRefused) {
  const int port = FreePort();
  Process& edge = start(
      {VUMO_DEVEDGE_BINARY, "--port", std::to_string(port), "--load", "160", "--load-inflight",
       "16", "--adapter", "mock", "--target", "mock-echo", "--run-prompt", "a b"},
      "edge");
  ASSERT_TRUE(edge.WaitStdout("listening on", kWait)) << edge.Stderr();
  Process& node = startNode("127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(edge.Wait(6 * kWait), 0) << edge.Stdout() << node.Stderr();
  const std::string out = edge.Stdout();
  EXPECT_NE(out.find("[edge] load runs=160 ended=160 completed=160 refused=0 failed=0 "
                     "cancelled=0 terminal_per_run={1:160}"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("refused: "), std::string::npos) << out;
}

// On a node-wide limit of 1, each run sent as its predecessor's end arrives is admitted,
// and that predecessor's row is final by then. The configuration's adapter limit is the
// one the capabilities command reports.
TEST_F(OutcomeE2ETest, RunsChainedOnALimitOfOneAreAllAdmitted) {
  auto edge = serve(mockConfig(1), "adapters:\n  max_concurrency:\n    mock: 3\n");
  ASSERT_TRUE(edge);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "chain-" + std::to_string(i);
    ASSERT_TRUE(edge->SendRun(runOf(id, "mock", "mock-echo", "a")).ok());
    ASSERT_TRUE(waitEnded(*edge, id)) << id;
    auto events = edge->Events(id);
    ASSERT_EQ(terminalCount(events), 1) << id;
    for (const auto& ev : events) {
      if (isTerminal(ev)) {
        EXPECT_EQ(ev.type(), "complete") << id << " " << ev.error();
      }
    }
    EXPECT_EQ(runStatus(dir_ / "ws/vumo.db", id), "completed") << id;
  }

  vumo::NodeCommandRequest caps;
  caps.set_request_id("caps");
  caps.set_type(vumo::NODE_COMMAND_TYPE_CAPABILITIES);
  caps.set_adapter("mock");
  auto reply = edge->SendCommand(caps, kWait);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->error(), "");
  EXPECT_EQ(reply->result().at("max_concurrency"), "3");
}

// A cancelled mock run (the mock ends without a terminal event) and a run for an adapter
// the node does not have each end in exactly one event that says what happened. Names the
// node does not have are counted under one metrics label, not one each.
TEST_F(OutcomeE2ETest, CancelledAndUnresolvableRunsEndInOneEvent) {
  auto edge = serve(mockConfig(0));
  ASSERT_TRUE(edge);
  ASSERT_TRUE(edge->SendRun(runOf("cx", "mock", "mock-echo", repeat("w ", 300))).ok());
  ASSERT_TRUE(edge->WaitForEventType("cx", "delta", kWait));
  vumo::CancelRequest cancel;
  cancel.set_run_id("cx");
  cancel.set_action(vumo::CANCEL_ACTION_CANCEL_RUN);
  ASSERT_TRUE(edge->SendCancel(cancel).ok());
  ASSERT_TRUE(waitEnded(*edge, "cx"));

  for (const char* id : {"gx", "gy", "gz"}) {
    ASSERT_TRUE(edge->SendRun(runOf(id, std::string("ghost-") + id, "t", "hi")).ok());
    ASSERT_TRUE(waitEnded(*edge, id));
  }
  // A run sent after both ends after anything more they could send.
  ASSERT_TRUE(edge->SendRun(runOf("after", "mock", "mock-echo", "a")).ok());
  ASSERT_TRUE(waitEnded(*edge, "after"));

  auto cancelled = edge->Events("cx");
  EXPECT_EQ(terminalCount(cancelled), 1);
  EXPECT_EQ(cancelled.back().type(), "error");
  EXPECT_EQ(cancelled.back().error(), "context canceled");
  EXPECT_EQ(runStatus(dir_ / "ws/vumo.db", "cx"), "failed");

  auto ghost = edge->Events("gx");
  ASSERT_EQ(ghost.size(), 1u);
  EXPECT_EQ(ghost[0].type(), "error");
  EXPECT_EQ(ghost[0].error(), "node: resolve: router: adapter \"ghost-gx\" not found");
  EXPECT_EQ(runStatus(dir_ / "ws/vumo.db", "gx"), std::nullopt);

  httplib::Client http("127.0.0.1", metricsPort_);
  auto metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("vumo_node_runs_rejected_total{adapter=\"unknown\"} 3"),
            std::string::npos)
      << metrics->body;
  EXPECT_EQ(metrics->body.find("ghost"), std::string::npos);
}

// A persistent session that talks for as long as its gate stays shut holds up neither a
// run on another target, nor the session list, nor a terminate; a second run racing for
// the starting session waits for it and shares its one process.
TEST_F(OutcomeE2ETest, SlowSessionStartHoldsUpNothingElse) {
  const fs::path gate = dir_ / "gate", pids = dir_ / "slow.pids";
  std::ofstream(dir_ / "slow-tool") << "#!/bin/sh\n"
                                    << "echo $$ >> '" << pids.string() << "'\n"
                                    << "while [ ! -e '" << gate.string() << "' ]; do\n"
                                    << "  echo warming up; sleep 0.05\n"
                                    << "done\n"
                                    << "exec '" << kTools << "/persistent-standin' echo\n";
  fs::permissions(dir_ / "slow-tool", fs::perms::owner_all);

  vumo::NodeConfigPayload config;
  for (const char* target : {"slow", "fast"}) {
    auto* p = addProfile(config, target);
    p->set_command(std::string(target) == "slow" ? (dir_ / "slow-tool").string()
                                                 : kTools + "/persistent-standin");
    if (std::string(target) == "fast") p->add_args("echo");
    p->set_persistent(true);
    p->set_mode("persistent-lazy");
    p->set_response_idle_timeout_ms(300);
    p->set_startup_idle_timeout_ms(300);
  }
  auto edge = serve(config);
  ASSERT_TRUE(edge);

  ASSERT_TRUE(edge->SendRun(runOf("slow-1", "cli", "slow", "one")).ok());
  // The slow session is starting once its tool wrote its process id.
  for (int i = 0; i < 400 && !fs::exists(pids); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(fs::exists(pids)) << (edge->Events("slow-1").empty()
                                        ? std::string("no event")
                                        : edge->Events("slow-1").back().error());
  ASSERT_TRUE(edge->SendRun(runOf("slow-2", "cli", "slow", "two")).ok());

  // With the gate still shut: another target's run, the list and a terminate go through.
  ASSERT_TRUE(edge->SendRun(runOf("fast-1", "cli", "fast", "quick")).ok());
  ASSERT_TRUE(edge->WaitForEventType("fast-1", "complete", kWait));
  vumo::NodeCommandRequest list;
  list.set_request_id("list");
  list.set_type(vumo::NODE_COMMAND_TYPE_SESSION_LIST);
  list.set_adapter("cli");
  auto listed = edge->SendCommand(list, kWait);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->error(), "");
  vumo::CancelRequest terminate;
  terminate.set_adapter("cli");
  terminate.set_target("fast");
  terminate.set_action(vumo::CANCEL_ACTION_TERMINATE_SESSION);
  ASSERT_TRUE(edge->SendCancel(terminate).ok());
  auto relisted = edge->SendCommand(list, kWait);
  ASSERT_TRUE(relisted.ok());
  EXPECT_TRUE(edge->Events("slow-1").size() <= 1u);  // at most its "start"
  EXPECT_FALSE(fs::exists(gate));

  std::ofstream(gate).put('\n');
  ASSERT_TRUE(waitEnded(*edge, "slow-1"));
  ASSERT_TRUE(waitEnded(*edge, "slow-2"));
  for (const char* id : {"slow-1", "slow-2"}) {
    auto events = edge->Events(id);
    EXPECT_EQ(events.back().type(), "complete") << id << " " << events.back().error();
  }
  std::ifstream in(pids);
  std::vector<std::string> started;
  for (std::string line; std::getline(in, line);) started.push_back(line);
  EXPECT_EQ(started.size(), 1u);
}

// Texts the node cuts stay whole characters, so the edge never drops an event for
// invalid UTF-8: a stream-json tool line shortened inside a character, an OpenCode error
// body cut at its 1024-byte bound, and an OpenCode event stream whose lines end in a bare
// CR (which must end the run as LF does).
TEST_F(OutcomeE2ETest, CutTextsStayValidUtf8AndBareCrEndsLines) {
  adapters::cli::fakeOpencode ok, refusing;
  ok.scripts = {
      {R"(data: {"type":"message.part.delta","properties":{"sessionID":"{sid}","field":"text","delta":"h\u00e9 "}})"
       "\r"
       R"(data: {"type":"session.idle","properties":{"sessionID":"{sid}"}})"
       "\r"}};
  refusing.sessionStatus = 500;
  refusing.sessionReply = "x" + repeat("\u00e9", 600);

  vumo::NodeConfigPayload config;
  auto* tool = addProfile(config, "tool");
  tool->set_command(kTools + "/agent-standin");
  tool->add_args(
      R"(say:{"type":"tool_use","tool_name":"Bash","tool_id":"t1","parameters":{"command":")" +
      repeat("\u00e9", 200) + R"("}})");
  tool->set_output_format("stream-json");
  for (auto [target, srv] : {std::pair{"oc", &ok}, std::pair{"oc-refusing", &refusing}}) {
    auto* p = addProfile(config, target);
    p->set_command(kTools + "/opencode-standin");
    p->set_mode("opencode-sse");
    p->add_env("OPENCODE_STANDIN_URL=" + srv->url());
  }
  auto edge = serve(config);
  ASSERT_TRUE(edge);

  ASSERT_TRUE(edge->SendRun(runOf("sj", "cli", "tool", "go")).ok());
  ASSERT_TRUE(waitEnded(*edge, "sj"));
  std::string toolLine;
  for (const auto& ev : edge->Events("sj")) {
    if (ev.delta().starts_with("[tool] Bash: ")) toolLine = ev.delta();
  }
  EXPECT_EQ(toolLine, "[tool] Bash: " + repeat("\u00e9", 88) + "...\n");

  ASSERT_TRUE(edge->SendRun(runOf("oc-err", "cli", "oc-refusing", "hi")).ok());
  ASSERT_TRUE(waitEnded(*edge, "oc-err"));
  auto refused = edge->Events("oc-err");
  ASSERT_EQ(refused.back().type(), "error");
  EXPECT_TRUE(IsValidUTF8(refused.back().error()));
  EXPECT_NE(refused.back().error().find("status 500: x" + repeat("\u00e9", 511)), std::string::npos)
      << refused.back().error();

  ASSERT_TRUE(edge->SendRun(runOf("oc-cr", "cli", "oc", "hi")).ok());
  ASSERT_TRUE(waitEnded(*edge, "oc-cr"));
  auto cr = edge->Events("oc-cr");
  EXPECT_EQ(cr.back().type(), "complete") << cr.back().error();
  std::string text;
  for (const auto& ev : cr) text += ev.delta();
  EXPECT_EQ(text, "h\u00e9 ");
}

// The OpenCode server the node started for a session runs in a control group with the
// profile's memory limit, and the tool it runs takes more: the edge hears the deltas
// streamed before, then one terminal event, the limit's error; the history row says the
// same; the session's next run completes on a new server.
TEST_F(OutcomeE2ETest, OpencodeServerEndedByItsMemoryLimitFailsTheRun) {
  {
    auto c = Containment::Init(ContainmentMode::kAuto);
    if (!c.ok() || !(*c)->Groups()) GTEST_SKIP() << "no writable control-group tree here";
  }
  const std::string want = "run killed: memory limit 64 MiB reached";
  vumo::NodeConfigPayload config;
  auto* oc = addProfile(config, "oc");
  oc->set_command(kTools + "/opencode-standin");
  oc->set_mode("opencode-sse");
  oc->add_env("OPENCODE_STANDIN_MODE=serve");
  auto edge = serve(config,
                    "cgroups:\n  mode: required\n  limits:\n    profiles:\n      oc:\n"
                    "        memory_max: 64M\n");
  ASSERT_TRUE(edge);

  vumo::RunRequest hog = runOf("oc-hog", "cli", "oc", "hog-child 268435456");
  hog.set_session_id("s");
  ASSERT_TRUE(edge->SendRun(hog).ok());
  ASSERT_TRUE(waitEnded(*edge, "oc-hog"));
  auto events = edge->Events("oc-hog");
  EXPECT_EQ(terminalCount(events), 1);
  EXPECT_EQ(events.back().type(), "error");
  EXPECT_EQ(events.back().error(), want);
  std::string text;
  for (const auto& ev : events) text += ev.delta();
  EXPECT_NE(text.find("tool-pid "), std::string::npos) << text;
  EXPECT_EQ(runStatus(dir_ / "ws/vumo.db", "oc-hog"), "failed");
  EXPECT_EQ(runStatus(dir_ / "ws/vumo.db", "oc-hog", "error"), want);

  vumo::RunRequest next = runOf("oc-next", "cli", "oc", "still here");
  next.set_session_id("s");
  ASSERT_TRUE(edge->SendRun(next).ok());
  ASSERT_TRUE(waitEnded(*edge, "oc-next"));
  auto after = edge->Events("oc-next");
  EXPECT_EQ(after.back().type(), "complete") << after.back().error();
  EXPECT_EQ(runStatus(dir_ / "ws/vumo.db", "oc-next"), "completed");
}

}  // namespace
}  // namespace vumo::e2e
