// The node's link to the edge as an operator sees it from outside the process: runs that
// arrive with the registration answer, reconnecting (on and off), /readyz, and the run
// metrics read back with a real Prometheus text parser.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <cstdlib>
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
#include "tests/e2e/process.h"
#include "tests/testedge/fake_edge.h"

namespace vumo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testedge::FakeEdge;

constexpr auto kWait = 10s;  // generous: the sanitized build starts slowly

vumo::RunRequest mockRun(const std::string& id, const std::string& prompt, int timeoutSec = 0) {
  vumo::RunRequest run;
  run.set_run_id(id);
  run.set_adapter("mock");
  run.set_target("mock-echo");
  run.set_timeout_sec(timeoutSec);
  *run.mutable_input() = JsonToStruct({{"prompt", prompt}});
  return run;
}

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "w" + std::to_string(i) + " ";
  return s;
}

// One sample of the exposition, as the parser read it.
struct sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

class LinkE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vumo-link-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    metricsPort_ = FreePort();
  }
  void TearDown() override {
    node_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  vumo::RegisterResponse reply(int concurrency = 0) const {
    vumo::RegisterResponse r = testedge::Options::DefaultReply();
    auto* a = r.mutable_config()->add_adapters();
    a->set_type("mock");
    a->set_enabled(true);
    r.mutable_config()->mutable_runtime()->set_workspace_root((dir_ / "ws").string());
    r.mutable_config()->mutable_runtime()->set_concurrency(concurrency);
    return r;
  }

  std::unique_ptr<FakeEdge> startEdge(testedge::Options opts) {
    auto edge = FakeEdge::Start(std::move(opts));
    EXPECT_TRUE(edge.ok()) << (edge.ok() ? "" : edge.error().message());
    return edge.ok() ? std::move(*edge) : nullptr;
  }

  // Starts `vumo-node serve`; `reconnect` adds the reconnect section with short pauses.
  Process& startNode(const std::string& edgeAddr, const std::string& reconnect = "") {
    std::ofstream(dir_ / "node.yaml")
        << "transport:\n  edge_addr: \"" << edgeAddr << "\"\n  token: \"tok\"\n"
        << reconnect << "metrics:\n  port: " << metricsPort_ << "\n";
    node_ = std::make_unique<Process>(
        std::vector<std::string>{VUMO_NODE_BINARY, "serve", "-c", "node.yaml"}, dir_.string(),
        "node");
    EXPECT_TRUE(node_->started());
    return *node_;
  }

  // Waits until the node answers a command itself (its handler is installed).
  static bool waitServing(FakeEdge& edge, size_t node = 0) {
    if (!edge.WaitForRegistered(node, kWait)) return false;
    vumo::NodeCommandRequest probe;
    probe.set_type(vumo::NODE_COMMAND_TYPE_TRANSPORT_STATUS);
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      auto reply = edge.SendCommand(probe, 500ms, node);
      if (reply.ok() && reply->error().empty()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // GET on the node's endpoint: {status, body}, or status 0 when nothing answered.
  std::pair<int, std::string> get(const std::string& path) {
    httplib::Client http("127.0.0.1", metricsPort_);
    http.set_connection_timeout(2, 0);
    auto res = http.Get(path);
    if (!res) return {0, ""};
    return {res->status, res->body};
  }

  // Polls `path` until it answers `status`; the last answer's body.
  std::optional<std::string> waitHttp(const std::string& path, int status) {
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      auto [got, body] = get(path);
      if (got == status) return body;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // The node's /metrics, read by the prometheus_client parser.
  std::vector<sample> scrape() {
    auto [status, body] = get("/metrics");
    EXPECT_EQ(status, 200);
    std::ofstream(dir_ / "metrics.txt") << body;
    const std::string cmd = std::string("/usr/bin/python3 ") + VUMO_PROM_PARSE + " < " +
                            (dir_ / "metrics.txt").string() + " > " +
                            (dir_ / "metrics.json").string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << body;
    std::ifstream in(dir_ / "metrics.json");
    std::vector<sample> out;
    for (const auto& s : nlohmann::json::parse(in, nullptr, false)) {
      sample x{s["name"], {}, s["value"]};
      for (const auto& [k, v] : s["labels"].items()) x.labels[k] = v;
      out.push_back(std::move(x));
    }
    return out;
  }

  static double value(const std::vector<sample>& all, const std::string& name,
                      const std::map<std::string, std::string>& labels = {}) {
    for (const auto& s : all) {
      if (s.name == name && s.labels == labels) return s.value;
    }
    return -1;  // absent
  }

  static std::optional<int> interrupt(Process& node) {
    node.Signal(SIGINT);
    return node.Wait(kWait);
  }

  fs::path dir_;
  int metricsPort_ = 0;
  std::unique_ptr<Process> node_;
};

constexpr const char* kReconnect =
    "  reconnect:\n    enabled: true\n    initial_backoff: 200ms\n    max_backoff: 800ms\n";

// An edge that dispatches work as soon as it accepts the node: every run in that burst
// executes and is recorded, none is lost while the node builds its adapters and store.
TEST_F(LinkE2ETest, RunsSentWithTheRegistrationAnswerAllExecute) {
  testedge::Options opts;
  opts.reply = reply();
  for (const char* id : {"burst-1", "burst-2", "burst-3"}) {
    opts.runs_with_registration.push_back(mockRun(id, "early"));
  }
  auto edge = startEdge(opts);
  Process& node = startNode(edge->Addr());

  for (const char* id : {"burst-1", "burst-2", "burst-3"}) {
    EXPECT_TRUE(edge->WaitForEventType(id, "complete", kWait)) << id << node.Stderr();
  }
  EXPECT_EQ(interrupt(node), 0);
}

// The edge dies and comes back on the same port: the node logs the loss, a warning per
// failed attempt, registers again and takes runs; /readyz follows the link and the
// metrics count the reconnect.
TEST_F(LinkE2ETest, ReconnectsToAnEdgeStartedAgainOnTheSamePort) {
  testedge::Options opts;
  opts.reply = reply();
  auto edge = startEdge(opts);
  const int port = edge->Port();
  Process& node = startNode(edge->Addr(), kReconnect);
  ASSERT_TRUE(waitServing(*edge)) << node.Stderr();
  EXPECT_EQ(waitHttp("/readyz", 200), "ok");
  ASSERT_FALSE(edge->SendRun(mockRun("before", "one")));
  ASSERT_TRUE(edge->WaitForEventType("before", "complete", kWait));

  edge.reset();  // killed
  ASSERT_TRUE(node.WaitStdout("[edge-event] disconnected reason=\"transport_closed\"", kWait));
  EXPECT_EQ(waitHttp("/readyz", 503), "edge link down");
  EXPECT_EQ(value(scrape(), "vumo_node_edge_link_up"), 0);
  ASSERT_TRUE(node.WaitStderr("\"msg\":\"reconnect failed\"", kWait)) << node.Stderr();

  // The edge comes back with another workspace: applied as at start, so the next run is
  // recorded in the new store.
  opts.port = port;
  opts.reply.mutable_config()->mutable_runtime()->set_workspace_root((dir_ / "ws2").string());
  edge = startEdge(opts);
  ASSERT_NE(edge, nullptr);
  ASSERT_TRUE(waitServing(*edge)) << node.Stderr();
  EXPECT_TRUE(node.WaitStderr("\"msg\":\"reconnected to edge\"", kWait));
  EXPECT_EQ(waitHttp("/readyz", 200), "ok");
  ASSERT_FALSE(edge->SendRun(mockRun("after", "two")));
  ASSERT_TRUE(edge->WaitForEventType("after", "complete", kWait)) << node.Stderr();

  EXPECT_TRUE(node.WaitStderr("\"msg\":\"applied new configuration from edge\"", kWait));
  EXPECT_TRUE(fs::exists(dir_ / "ws2/vumo.db"));

  auto m = scrape();
  EXPECT_EQ(value(m, "vumo_node_reconnects_total"), 1);
  EXPECT_EQ(value(m, "vumo_node_edge_link_up"), 1);
  EXPECT_EQ(value(m, "vumo_node_runs_admitted_total", {{"adapter", "mock"}}), 2);
  EXPECT_EQ(interrupt(node), 0);
}

// An edge that refuses the node once it is back: the node keeps trying with growing
// pauses (never spinning), stays unready, and stops cleanly.
TEST_F(LinkE2ETest, AnEdgeRefusingReRegistrationIsRetriedWithBackoff) {
  testedge::Options opts;
  const vumo::RegisterResponse accepted = reply();
  opts.decide = [accepted](size_t node, const vumo::RegisterRequest&) {
    if (node == 0) return accepted;
    vumo::RegisterResponse r;
    r.set_accepted(false);
    r.set_reason("node retired");
    return r;
  };
  auto edge = startEdge(opts);
  Process& node = startNode(edge->Addr(), kReconnect);
  ASSERT_TRUE(waitServing(*edge)) << node.Stderr();

  edge->DropLink(0);
  std::this_thread::sleep_for(4s);

  // Pauses of 100-200 ms, 200-400 ms, then 400-800 ms each: about six attempts in 4 s.
  ASSERT_TRUE(edge->WaitForNodes(4, kWait));
  std::vector<Clock::time_point> at;
  for (size_t i = 1; edge->RegisterAttempts(i).size() == 1; ++i) {
    at.push_back(edge->RegisterAttempts(i)[0].at);
  }
  EXPECT_GE(at.size(), 3u);
  EXPECT_LE(at.size(), 12u);
  for (size_t i = 3; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 350ms) << i;
  EXPECT_NE(node.Stderr().find("register rejected: node retired"), std::string::npos);
  EXPECT_EQ(waitHttp("/readyz", 503), "edge link down");
  EXPECT_EQ(interrupt(node), 0);
}

// Without the reconnect setting the node never dials again, as it always has.
TEST_F(LinkE2ETest, WithoutReconnectALostLinkStaysLost) {
  testedge::Options opts;
  opts.reply = reply();
  auto edge = startEdge(opts);
  Process& node = startNode(edge->Addr());
  ASSERT_TRUE(waitServing(*edge)) << node.Stderr();
  EXPECT_EQ(waitHttp("/readyz", 200), "ok");

  edge->DropLink(0);
  ASSERT_TRUE(node.WaitStdout("[edge-event] disconnected reason=\"transport_closed\"", kWait));
  EXPECT_FALSE(edge->WaitForNodes(2, 2s));
  EXPECT_EQ(waitHttp("/readyz", 503), "edge link down");
  EXPECT_EQ(get("/healthz").second, "ok");
  EXPECT_EQ(interrupt(node), 0);
}

// Runs of each outcome the mock gives, counted as the parser reads them: completed, failed
// (cancelled, and past its time limit) and rejected (the node-wide limit of two was taken).
TEST_F(LinkE2ETest, RunMetricsCountEachOutcome) {
  testedge::Options opts;
  opts.reply = reply(/*concurrency=*/2);
  auto edge = startEdge(opts);
  Process& node = startNode(edge->Addr());
  ASSERT_TRUE(waitServing(*edge)) << node.Stderr();

  ASSERT_FALSE(edge->SendRun(mockRun("done", "quick")));
  ASSERT_TRUE(edge->WaitForEventType("done", "complete", kWait));
  // Its permit is released just after its last event.
  for (int i = 0; i < 200 && value(scrape(), "vumo_node_runs_executing") != 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(edge->SendRun(mockRun("cancel-me", words(600))));
  ASSERT_FALSE(edge->SendRun(mockRun("time-out", words(600), /*timeoutSec=*/3)));
  ASSERT_TRUE(edge->WaitForEventType("cancel-me", "start", kWait));
  ASSERT_TRUE(edge->WaitForEventType("time-out", "start", kWait));
  ASSERT_FALSE(edge->SendRun(mockRun("refused", "x")));
  ASSERT_TRUE(edge->WaitForEventType("refused", "error", kWait));
  vumo::CancelRequest cancel;
  cancel.set_run_id("cancel-me");
  ASSERT_FALSE(edge->SendCancel(cancel));

  // The mock ends a cancelled or timed-out run with its context's error and no last event
  // (both are recorded "failed"); the metrics show when they have ended.
  std::vector<sample> m;
  for (int i = 0; i < 200; ++i) {
    m = scrape();
    if (value(m, "vumo_node_runs_executing") == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  const std::map<std::string, std::string> mock{{"adapter", "mock"}};
  EXPECT_EQ(value(m, "vumo_node_runs_executing"), 0);
  EXPECT_EQ(value(m, "vumo_node_runs_admitted_total", mock), 3);
  EXPECT_EQ(value(m, "vumo_node_runs_rejected_total", mock), 1);
  EXPECT_EQ(value(m, "vumo_node_runs_ended_total", {{"adapter", "mock"}, {"status", "completed"}}),
            1);
  EXPECT_EQ(value(m, "vumo_node_runs_ended_total", {{"adapter", "mock"}, {"status", "failed"}}), 2);
  EXPECT_EQ(value(m, "vumo_node_run_duration_seconds_count", mock), 3);
  EXPECT_GE(value(m, "vumo_node_run_duration_seconds_sum", mock), 3.0);  // the 3 s limit
  EXPECT_EQ(
      value(m, "vumo_node_run_duration_seconds_bucket", {{"adapter", "mock"}, {"le", "+Inf"}}), 3);
  size_t events = 0;
  for (const char* id : {"done", "cancel-me", "time-out", "refused"})
    events += edge->Events(id).size();
  EXPECT_EQ(value(m, "vumo_node_events_sent_total"), static_cast<double>(events));
  EXPECT_EQ(value(m, "vumo_node_edge_link_up"), 1);
  EXPECT_EQ(value(m, "vumo_node_reconnects_total"), 0);
  EXPECT_GT(value(m, "process_resident_memory_bytes"), 0);
  EXPECT_EQ(interrupt(node), 0);
}

}  // namespace
}  // namespace vumo::e2e
