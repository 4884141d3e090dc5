// The node's link to the edge as an operator sees it from outside the process: runs that
// arrive with the registration answer, reconnecting (on and off), /readyz, and the run
// metrics read back with a real Prometheus text parser.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "msgchannel/packets/message_common.pb.h"
#include "msgchannel/socket.h"
#include "packages/base/dynamic.h"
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

// The final status of every run in a node's history, by run id, read with SQLite itself.
std::map<std::string, std::string> runStatuses(const fs::path& db) {
  std::map<std::string, std::string> out;
  sqlite3* conn = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(conn, "SELECT run_id, status FROM runs", -1, &stmt, nullptr) ==
          SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return out;
}

// A relay between the node and the edge that notes when each HeartBeat frame passes, so
// that the node's answers to the edge's heartbeats are timed from outside both processes.
// It serves one link; when either side closes, it closes the other.
class heartbeatTap {
 public:
  explicit heartbeatTap(int edgePort) {
    auto listener = msgchannel::TcpListener::Listen("127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    if (listener.ok()) listener_ = std::move(*listener);
    std::tie(ctx_, stop_) = Context::WithCancel(Context::Background());
    if (listener_) relay_ = std::thread([this, edgePort] { relay(edgePort); });
  }
  ~heartbeatTap() {
    stop_();
    if (relay_.joinable()) relay_.join();
  }
  std::string Addr() const { return listener_ ? listener_->Addr() : ""; }

  // For each heartbeat of the edge, the time until the node's next heartbeat passed.
  std::vector<Duration> AnswerTimes() const {
    std::lock_guard lock(mu_);
    std::vector<Duration> out;
    for (auto asked : fromEdge_) {
      auto answer = std::lower_bound(fromNode_.begin(), fromNode_.end(), asked);
      if (answer != fromNode_.end()) out.push_back(*answer - asked);
    }
    return out;
  }

 private:
  struct direction {
    int from;
    int to;
    bool edgeToNode;
    std::string pending;  // bytes of a frame not complete yet
  };

  void relay(int edgePort) {
    auto node = listener_->Accept(ctx_);
    if (!node.ok()) return;
    auto edge = msgchannel::DialTcpFd(ctx_, "127.0.0.1", edgePort);
    if (!edge.ok()) return;
    direction dirs[2] = {{node->get(), edge->get(), false, {}},
                         {edge->get(), node->get(), true, {}}};
    std::vector<char> chunk(1 << 16);
    while (!ctx_.Done()) {
      pollfd fds[2] = {{dirs[0].from, POLLIN, 0}, {dirs[1].from, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) return;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(dirs[i].from, chunk.data(), chunk.size());
        if (n <= 0) return;  // one side is gone: closing both ends the link
        note(dirs[i], chunk.data(), static_cast<size_t>(n), Clock::now());
        for (ssize_t off = 0; off < n;) {
          const ssize_t w = ::write(dirs[i].to, chunk.data() + off, n - off);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) return;
          off += w;
        }
      }
    }
  }

  // Frames are a 4-byte big-endian length and one PacketBase.
  void note(direction& dir, const char* data, size_t n, Clock::time_point at) {
    dir.pending.append(data, n);
    while (dir.pending.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(dir.pending.data());
      const size_t len = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
      if (dir.pending.size() < 4 + len) return;
      PacketBase packet;
      if (packet.ParseFromArray(dir.pending.data() + 4, static_cast<int>(len)) &&
          packet.typename_() == "HeartBeat") {
        std::lock_guard lock(mu_);
        (dir.edgeToNode ? fromEdge_ : fromNode_).push_back(at);
      }
      dir.pending.erase(0, 4 + len);
    }
  }

  std::unique_ptr<msgchannel::TcpListener> listener_;
  Context ctx_ = Context::Background();
  CancelFunc stop_;
  mutable std::mutex mu_;  // guards the two lists, each in time order
  std::vector<Clock::time_point> fromEdge_;
  std::vector<Clock::time_point> fromNode_;
  std::thread relay_;
};

// The time of the node's first log entry with message `msg` and run id `runID`.
std::optional<std::chrono::system_clock::time_point> logTime(const std::string& logs,
                                                             const std::string& msg,
                                                             const std::string& runID) {
  std::istringstream in(logs);
  for (std::string line; std::getline(in, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object() || entry.value("msg", "") != msg || entry.value("run_id", "") != runID) {
      continue;
    }
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(entry.value("ts", 0.0))));
  }
  return std::nullopt;
}

double millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One sample of the exposition, as the parser read it.
struct sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

class LinkE2ETest : public ScratchTest {
 protected:
  LinkE2ETest() : ScratchTest("vumo-link") {}
  void SetUp() override {
    ScratchTest::SetUp();
    metricsPort_ = FreePort();
  }
  void TearDown() override {
    node_.reset();
    ScratchTest::TearDown();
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

  static bool waitServing(FakeEdge& edge, size_t node = 0) {
    return WaitServing(edge, node, kWait, 500ms);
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

  int metricsPort_ = 0;
  std::unique_ptr<Process> node_;
};

constexpr const char* kReconnect =
    "  reconnect:\n    enabled: true\n    initial_backoff: 200ms\n    max_backoff: 800ms\n";

// An edge that dispatches work as soon as it accepts the node, while the node takes
// seconds to start: an eager persistent session whose tool talks for about three seconds
// before it goes quiet. Every run in that burst executes and is recorded, on the mock and
// on the slow session itself; none is lost while the node builds its adapters, opens its
// store and waits for the session.
TEST_F(LinkE2ETest, RunsSentWithTheRegistrationAnswerAllExecute) {
  const std::string standin =
      (fs::path(VUMO_AGENT_STANDIN).parent_path() / "persistent-standin").string();
  testedge::Options opts;
  opts.reply = reply();
  auto* cli = opts.reply.mutable_config()->add_adapters();
  cli->set_type("cli");
  cli->set_enabled(true);
  vumo::CLIProfileConfig& slow = (*cli->mutable_cli()->mutable_profiles())["slow"];
  slow.set_command("/bin/sh");
  for (const std::string arg :
       {"-c", "for i in 1 2 3 4 5 6; do echo loading; sleep 0.5; done; exec \"$0\" echo"}) {
    slow.add_args(arg);
  }
  slow.add_args(standin);
  slow.set_persistent(true);
  slow.set_startup_idle_timeout_ms(1000);
  slow.set_response_idle_timeout_ms(300);
  const std::vector<std::string> mockIDs{"burst-1", "burst-2", "burst-3"};
  for (const auto& id : mockIDs) opts.runs_with_registration.push_back(mockRun(id, "early"));
  vumo::RunRequest onSlow = mockRun("burst-slow", "hello there");
  onSlow.set_adapter("cli");
  onSlow.set_target("slow");
  opts.runs_with_registration.push_back(onSlow);
  auto edge = startEdge(opts);
  Process& node = startNode(edge->Addr());

  ASSERT_TRUE(edge->WaitForRegistered(0, kWait)) << node.Stderr();
  const auto registered = Clock::now();
  for (const auto& id : mockIDs) {
    ASSERT_TRUE(edge->WaitForEventType(id, "complete", 3 * kWait)) << id << node.Stderr();
  }
  // The runs were held through the slow start, not raced past it.
  EXPECT_GE(Clock::now() - registered, 2s);
  ASSERT_TRUE(edge->WaitForEventType("burst-slow", "complete", kWait)) << node.Stderr();
  std::string answer;
  for (const auto& ev : edge->Events("burst-slow")) answer += ev.delta();
  EXPECT_EQ(answer, "echo: hello there\n");
  EXPECT_EQ(interrupt(node), 0);

  // Every run of the burst has its final row.
  EXPECT_EQ(runStatuses(dir_ / "ws/vumo.db"),
            (std::map<std::string, std::string>{{"burst-1", "completed"},
                                                {"burst-2", "completed"},
                                                {"burst-3", "completed"},
                                                {"burst-slow", "completed"}}));
}

// A command stalled for a minute against a model server that never answers holds up
// nothing: the edge's heartbeats are answered throughout (this edge gives up on a link
// after 10 s without traffic), another command is answered, a run is cancelled,
// and the stalled command still gets its one reply when its own time limit ends it.
TEST_F(LinkE2ETest, AStalledCommandHoldsUpNeitherHeartbeatsNorCancels) {
  // Never accepts: connections wait in its backlog, and no answer ever comes.
  auto modelServer = msgchannel::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(modelServer.ok());
  testedge::Options opts;
  opts.reply = reply();
  auto* ollama = opts.reply.mutable_config()->add_adapters();
  ollama->set_type("ollama");
  ollama->set_enabled(true);
  ollama->mutable_ollama()->set_base_url("http://" + (*modelServer)->Addr());
  opts.heartbeat_interval_sec = 1;
  opts.heartbeat_wait_sec = 10;
  auto edge = startEdge(opts);
  heartbeatTap tap(edge->Port());
  Process& node = startNode(tap.Addr());
  ASSERT_TRUE(waitServing(*edge)) << node.Stderr();

  constexpr int kStallSec = 60;
  const auto stallStart = Clock::now();
  std::optional<Result<vumo::NodeCommandResponse>> pulled;
  std::jthread commander([&] {  // joined before the edge goes, even when a check fails
    vumo::NodeCommandRequest pull;
    pull.set_request_id("pull");
    pull.set_type(vumo::NODE_COMMAND_TYPE_OLLAMA_API);
    pull.set_adapter("ollama");
    pull.set_timeout_sec(kStallSec);
    (*pull.mutable_metadata())["ollama_method"] = "POST";
    (*pull.mutable_metadata())["ollama_path"] = "/api/pull";
    (*pull.mutable_metadata())["ollama_body"] = R"({"model":"llama3"})";
    pulled = edge->SendCommand(pull, std::chrono::seconds(kStallSec) + 6 * kWait);
  });
  ASSERT_TRUE(node.WaitStderr("\"request_id\":\"pull\"", kWait)) << node.Stderr();

  vumo::NodeCommandRequest status;
  status.set_type(vumo::NODE_COMMAND_TYPE_TRANSPORT_STATUS);
  auto answered = edge->SendCommand(status, kWait);
  ASSERT_TRUE(answered.ok()) << answered.error().message();
  EXPECT_EQ(answered->result().at("connected"), "true");

  ASSERT_FALSE(edge->SendRun(mockRun("cancel-me", words(3000))));
  ASSERT_TRUE(edge->WaitForEventType("cancel-me", "start", kWait));
  vumo::CancelRequest cancel;
  cancel.set_run_id("cancel-me");
  const auto cancelSent = std::chrono::system_clock::now();
  ASSERT_FALSE(edge->SendCancel(cancel));
  ASSERT_TRUE(node.WaitStderr("\"msg\":\"run ended\"", kWait)) << node.Stderr();

  commander.join();
  const auto stalled = Clock::now() - stallStart;
  ASSERT_TRUE(pulled.has_value() && pulled->ok()) << node.Stderr();
  EXPECT_EQ((*pulled)->request_id(), "pull");
  EXPECT_TRUE((*pulled)->error().starts_with("ollama adapter: passthrough request: "))
      << (*pulled)->error();
  EXPECT_GE(stalled, std::chrono::seconds(kStallSec - 1));

  // The link held through the whole stall, and still carries runs.
  EXPECT_FALSE(edge->WaitForLinkClosed(0, 0s));
  EXPECT_EQ(node.Stderr().find("disconnected from edge"), std::string::npos) << node.Stderr();
  ASSERT_FALSE(edge->SendRun(mockRun("after", "still here")));
  EXPECT_TRUE(edge->WaitForEventType("after", "complete", kWait)) << node.Stderr();
  EXPECT_FALSE(edge->WaitForEventType("cancel-me", "complete", 0s));

  // The figures, for the record: how soon the node answered the edge's heartbeats during
  // the stall, and how soon the cancelled run ended.
  auto answers = tap.AnswerTimes();
  EXPECT_GE(answers.size(), static_cast<size_t>(kStallSec / 6)) << "heartbeats seen";
  std::sort(answers.begin(), answers.end());
  if (!answers.empty()) {
    std::cout << "heartbeat answers during the stall: " << answers.size()
              << ", median=" << millis(answers[answers.size() / 2])
              << "ms max=" << millis(answers.back()) << "ms\n";
  }
  if (auto ended = logTime(node.Stderr(), "run ended", "cancel-me")) {
    std::cout << "cancel to run end: " << millis(*ended - cancelSent) << "ms\n";
  }
  EXPECT_EQ(interrupt(node), 0);
  EXPECT_EQ(runStatuses(dir_ / "ws/vumo.db").at("cancel-me"), "failed");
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
