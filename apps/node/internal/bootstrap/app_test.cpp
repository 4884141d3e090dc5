// The node assembled against a fake edge on loopback: the start hook's failures and what
// each leaves open, serving, the stop hook, and the lifecycle's time limits.
#include "apps/node/internal/bootstrap/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "apps/node/internal/bootstrap/bootstrap.h"
#include "packages/base/dynamic.h"
#include "tests/testedge/fake_edge.h"

namespace vumo::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testedge::FakeEdge;

// An upper bound for the waits on events, answers and the metrics port, long enough that a slow
// machine does not fail a test.
constexpr auto kWait = 5s;

// Every log entry as text, for checking what the node logs.
class logCapture {
 public:
  // The writer captures this, so the capture must outlive every thread that still logs through its
  // logger. The fixture owns it, and an app local to a test body is destroyed earlier.
  logCapture() {
    observability::Logger::Options opts;
    opts.sampling = false;
    opts.writer = [this](std::string_view entry) {
      // The node logs from several threads (link, runs, metrics), so appending and reading share
      // the mutex.
      std::lock_guard lock(mu_);
      raw_ += entry;
    };
    logger_ = std::make_shared<observability::Logger>(opts);
  }
  observability::LoggerPtr logger() const { return logger_; }
  // Returns a copy taken under the lock, because entries may still arrive while the caller
  // searches the text.
  std::string Raw() const {
    std::lock_guard lock(mu_);
    return raw_;
  }

 private:
  mutable std::mutex mu_;
  std::string raw_;
  observability::LoggerPtr logger_;
};

// The default reply plus one enabled adapter and a workspace root. The type is passed on
// unchanged, so "mock" starts a node while "Mock" makes the adapter build fail.
vumo::RegisterResponse replyWith(const std::string& adaptersYamlType, const std::string& root) {
  vumo::RegisterResponse r = testedge::Options::DefaultReply();
  auto* a = r.mutable_config()->add_adapters();
  a->set_type(adaptersYamlType);
  a->set_enabled(true);
  r.mutable_config()->mutable_runtime()->set_workspace_root(root);
  return r;
}

// A port that is in use for as long as the holder lives.
class portHolder {
 public:
  // The address leaves sin_port at 0, so the kernel picks a free port at bind, and getsockname
  // reads it back in network byte order.
  portHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    // Listening matters: on Linux a port that is merely bound can still be bound again when both
    // sockets set SO_REUSEADDR, while a listening one refuses it.
    listen(fd_, 1);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~portHolder() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vumo-app-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<FakeEdge> startEdge(testedge::Options opts) {
    auto edge = FakeEdge::Start(std::move(opts));
    EXPECT_TRUE(edge.ok());
    return edge.ok() ? std::move(*edge) : nullptr;
  }
  // With metricsPort 0 the endpoint still reports a positive port once it listens, so tests need
  // no fixed number. The token is a distinctive text that a test later looks for in the logs.
  config::NodeConfig configFor(const FakeEdge& edge, int metricsPort = 0) {
    config::NodeConfig cfg;
    cfg.Transport.EdgeAddr = edge.Addr();
    cfg.Transport.Token = "tok-secret";
    cfg.Metrics.Port = metricsPort;
    return cfg;
  }
  std::unique_ptr<App> makeApp(const config::NodeConfig& cfg) {
    return std::make_unique<App>(cfg, logs_.logger(), &console_);
  }

  fs::path dir_;
  // The app keeps a raw pointer to console_ and a logger that writes into logs_. Both are fixture
  // members, so they outlive the app a test body creates.
  logCapture logs_;
  std::ostringstream console_;
};

// The cases fail at successive points of the start: the registration, the adapter build, then the
// workspace. The adapters are built first, so the empty root of the second case is never used.
TEST_F(AppTest, StartFailuresNameTheirStepAndCloseTheLink) {
  // A regular file where a directory is needed: creating "plain/ws" fails, and the expected
  // message names "plain", the path in the way.
  std::ofstream(dir_ / "plain") << "x";
  struct Case {
    const char* name;
    vumo::RegisterResponse reply;
    std::string want;
  } cases[] = {
      {"refused",
       [] {
         vumo::RegisterResponse r;
         r.set_reason("bad token");
         return r;
       }(),
       "bootstrap: dial edge: transport: register rejected: bad token"},
      {"unknown adapter", replyWith("Mock", ""),
       "bootstrap: build adapters: adapters: unknown adapter type \"Mock\""},
      {"workspace under a file", replyWith("mock", (dir_ / "plain/ws").string()),
       "bootstrap: workspace: mkdir " + (dir_ / "plain").string() + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testedge::Options opts;
    opts.reply = c.reply;
    auto edge = startEdge(opts);
    auto app = makeApp(configFor(*edge));
    Error err = app->Start(Context::Background());
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(edge->WaitForLinkClosed(0, kWait));
    // Null for two reasons: a refused registration never fills the slot, while a failed build
    // closes the session and resets it.
    EXPECT_EQ(app->session(), nullptr);
  }
  EXPECT_EQ(console_.str(), "");  // no printer was installed yet
}

TEST_F(AppTest, ServesRunsAndStopsInOrder) {
  testedge::Options opts;
  opts.reply = replyWith("mock", (dir_ / "ws").string());
  opts.reply.mutable_config()->mutable_runtime()->set_concurrency(1);
  auto edge = startEdge(opts);
  auto app = makeApp(configFor(*edge));
  ASSERT_TRUE(app->Start(Context::Background()).ok()) << logs_.Raw();
  EXPECT_GT(app->WaitMetricsListening(kWait), 0);

  vumo::RunRequest run;
  run.set_run_id("r1");
  run.set_adapter("mock");
  *run.mutable_input() = JsonToStruct({{"prompt", "hi there"}});
  ASSERT_TRUE(edge->SendRun(run).ok());
  // The run must complete before the stop, which cancels whatever still executes.
  ASSERT_TRUE(edge->WaitForEventType("r1", "complete", kWait));
  EXPECT_EQ(edge->Events("r1").front().node_id(), "node-1");

  vumo::NodeCommandRequest cmd;
  cmd.set_type(vumo::NODE_COMMAND_TYPE_CAPABILITIES);
  cmd.set_adapter("mock");
  auto caps = edge->SendCommand(cmd, kWait);
  ASSERT_TRUE(caps.ok());
  // This is 16 although the runtime concurrency was set to 1 above, so the answer does not reflect
  // that setting.
  EXPECT_EQ(caps->result().at("max_concurrency"), "16");

  ASSERT_TRUE(app->Stop(Context::Background()).ok());
  // Closing the session raises the disconnect event, which the printer installed by Start writes
  // to the console. The text is read only after Stop has returned.
  EXPECT_NE(console_.str().find("[edge-event] disconnected reason=\"local_shutdown\" "
                                "transport_close_reason=\"local_close\""),
            std::string::npos)
      << console_.str();
  EXPECT_TRUE(edge->WaitForLinkClosed(0, kWait));
  EXPECT_TRUE(fs::exists(dir_ / "ws/vumo.db"));
  EXPECT_EQ(logs_.Raw().find("tok-secret"), std::string::npos);
}

TEST_F(AppTest, TakenMetricsPortOnlyCostsTheEndpoint) {
  portHolder held;
  testedge::Options opts;
  opts.reply = replyWith("mock", (dir_ / "ws").string());
  auto edge = startEdge(opts);
  auto app = makeApp(configFor(*edge, held.port()));
  ASSERT_TRUE(app->Start(Context::Background()).ok());
  // Zero can mean a failed endpoint or an expired wait; the log checks below tell the two apart.
  EXPECT_EQ(app->WaitMetricsListening(kWait), 0);
  app->StopMetrics();  // joins the endpoint's task, which has logged by then
  EXPECT_NE(logs_.Raw().find("\"msg\":\"metrics server exited\""), std::string::npos)
      << logs_.Raw();
  EXPECT_NE(logs_.Raw().find("address already in use"), std::string::npos);

  // An answered command shows that the link is up and the handler installed, although the endpoint
  // has failed.
  vumo::NodeCommandRequest cmd;
  cmd.set_type(vumo::NODE_COMMAND_TYPE_TRANSPORT_STATUS);
  auto status = edge->SendCommand(cmd, kWait);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->result().at("connected"), "true");
  EXPECT_TRUE(app->Stop(Context::Background()).ok());
}

TEST_F(AppTest, RunReturnsZeroAfterACleanStop) {
  testedge::Options opts;
  opts.reply = replyWith("mock", (dir_ / "ws").string());
  auto edge = startEdge(opts);
  Signal stop;
  std::ostringstream errors;
  RunOptions ro;
  ro.console = &console_;
  ro.errors = &errors;
  ro.logger = logs_.logger();
  // With this callback set, Run neither blocks SIGINT and SIGTERM nor opens a signal descriptor,
  // so the test process keeps its signal handling.
  ro.wait_for_stop = [&](Signal*, std::optional<Duration>) {
    stop.Wait();
    return true;
  };
  // Runs on Run's own thread after a successful start and before the wait, so the stop is already
  // raised when the wait begins.
  ro.on_started = [&](App&) { stop.Raise(); };
  EXPECT_EQ(bootstrap::Run(configFor(*edge), ro), 0);
  EXPECT_EQ(errors.str(), "");
  EXPECT_NE(console_.str().find("disconnected reason=\"local_shutdown\""), std::string::npos);
}

// An edge that accepts the link and never answers the registration: the start overruns
// its limit and fails at once, without waiting for the registration attempt in flight.
TEST_F(AppTest, StartOverrunningItsLimitFails) {
  // The threads of this process, as the kernel lists them.
  auto threads = [] {
    auto it = std::filesystem::directory_iterator("/proc/self/task");
    return std::distance(it, std::filesystem::directory_iterator());
  };
  {
    // The process's deadline thread starts with the first deadline and stays: not the
    // attempt's.
    auto [started, cancel] = Context::WithTimeout(Context::Background(), 1h);
    cancel();
  }
  // Counted after the deadline thread exists but before the edge and the node start theirs, so
  // only the latter have to disappear.
  const auto threadsBefore = threads();
  testedge::Options opts;
  opts.answer_from_attempt = 0;
  auto edge = startEdge(opts);
  std::ostringstream errors;
  RunOptions ro;
  ro.start_timeout = 300ms;
  ro.console = &console_;
  ro.errors = &errors;
  ro.logger = observability::NopLogger();  // the abandoned attempt may outlive the test
  ro.wait_for_stop = [](Signal*, std::optional<Duration>) {
    ADD_FAILURE() << "the node must not serve";
    return true;
  };
  auto began = Clock::now();
  EXPECT_EQ(bootstrap::Run(configFor(*edge), ro), 1);
  EXPECT_LT(Clock::now() - began, 8s);  // not the attempt's 10 s request limit, nor more
  // Run puts the step still in progress before the time-limit error: "bootstrap: " plus "dial
  // edge", then the deadline text.
  EXPECT_EQ(errors.str(), "Error: bootstrap: dial edge: context deadline exceeded\n");
  // The abandoned attempt ends once the link goes: every thread it and the edge started
  // is gone.
  edge.reset();
  // Detached threads cannot be joined from here, so the count is polled until it falls back or 30
  // seconds pass.
  for (auto until = Clock::now() + 30s; threads() > threadsBefore && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  // At most, not equal: a thread left over from an earlier test may also end meanwhile and bring
  // the count below the baseline.
  EXPECT_LE(threads(), threadsBefore);
}

}  // namespace
}  // namespace vumo::bootstrap
