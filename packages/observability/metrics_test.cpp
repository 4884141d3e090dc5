#include "packages/observability/metrics.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <prometheus/counter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

namespace vumo::observability {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A metrics server serving on its own task for the life of the fixture.
class RunningServer {
 public:
  explicit RunningServer(int port = 0) {
    result_ = std::async(std::launch::async, [this, port] { return server_.Serve(port); });
    port_ = server_.WaitListening(10s);
  }
  ~RunningServer() { Stop(); }

  int port() const { return port_; }

  vumo::Error Stop() {
    server_.Stop();
    if (!result_.valid()) return {};
    if (result_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Serve did not return after Stop";
      std::abort();  // the server still references this object
    }
    return result_.get();
  }

 private:
  MetricsServer server_;
  std::future<vumo::Error> result_;
  int port_ = 0;
};

TEST(MetricsServerTest, ServesHealthMetricsAndNotFoundOnAPortOfTheSystemsChoosing) {
  RunningServer server(0);
  ASSERT_GT(server.port(), 0);
  httplib::Client client("127.0.0.1", server.port());

  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/healthz";
    auto res = client.send(req);
    ASSERT_TRUE(res) << method << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200) << method;
    EXPECT_EQ(res->body, "ok") << method;
  }

  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_THAT(metrics->get_header_value("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
  const std::string& body = metrics->body;
  for (const char* family : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                             "process_virtual_memory_bytes", "process_resident_memory_bytes",
                             "process_start_time_seconds"}) {
    EXPECT_THAT(body, HasSubstr(std::string("\n") + family + " ")) << family;
  }
  EXPECT_THAT(body, HasSubstr("# TYPE process_cpu_seconds_total counter"));
  EXPECT_THAT(body, HasSubstr("# TYPE process_resident_memory_bytes gauge"));

  // The figures are this process's own, not placeholders.
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(body, m, std::regex("\nprocess_resident_memory_bytes ([0-9.e+]+)")));
  EXPECT_GT(std::stod(m[1]), 1e6);
  ASSERT_TRUE(std::regex_search(body, m, std::regex("\nprocess_start_time_seconds ([0-9.e+]+)")));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(std::stod(m[1]), now + 1);
  EXPECT_GT(std::stod(m[1]), now - 3600);

  for (const char* path : {"/nope", "/", "/metrics/x", "/healthzz"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }

  EXPECT_EQ(server.Stop(), ErrServerClosed());
}

TEST(MetricsServerTest, RegisteredMetricsAreExposed) {
  auto& family = prometheus::BuildCounter()
                     .Name("vumo_test_events_total")
                     .Help("Events seen by the test.")
                     .Register(DefaultRegistry());
  family.Add({{"kind", "probe"}}).Increment(3);

  RunningServer server(0);
  ASSERT_GT(server.port(), 0);
  auto res = httplib::Client("127.0.0.1", server.port()).Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("vumo_test_events_total{kind=\"probe\"} 3"));
  DefaultRegistry().Remove(family);
}

// A plain IPv4 listener such as any other program could hold.
int ListenOnFreePort(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

TEST(MetricsServerTest, PortInUseIsAnError) {
  int port = 0;
  int fd = ListenOnFreePort(&port);
  ASSERT_GE(fd, 0);
  vumo::Error err = ServeMetrics(port);
  EXPECT_EQ(err.message(),
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
  ::close(fd);
}

TEST(MetricsServerTest, SecondServerOnTheSamePortIsRefused) {
  RunningServer first(0);
  ASSERT_GT(first.port(), 0);
  MetricsServer second;
  vumo::Error err = second.Serve(first.port());
  EXPECT_THAT(err.message(), HasSubstr("address already in use"));
  EXPECT_EQ(second.WaitListening(0s), 0);

  // The first one still answers.
  auto res = httplib::Client("127.0.0.1", first.port()).Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

TEST(MetricsServerTest, StopEndsServeAtEveryStage) {
  // Stopped before serving: Serve returns at once.
  {
    MetricsServer server;
    server.Stop();
    EXPECT_EQ(server.Serve(0), ErrServerClosed());
    server.Stop();
  }
  // Stopped while starting up, repeatedly, to cross the moment the accept loop begins.
  for (int i = 0; i < 20; ++i) {
    MetricsServer server;
    auto result = std::async(std::launch::async, [&] { return server.Serve(0); });
    if (i % 2 == 0) server.WaitListening(10s);
    server.Stop();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "iteration " << i;
    EXPECT_EQ(result.get(), ErrServerClosed());
  }
}

TEST(MetricsServerTest, AnswersOnIpv6LoopbackWhenAvailable) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6 on this machine";
  ::close(probe);
  RunningServer server(0);
  ASSERT_GT(server.port(), 0);
  auto res = httplib::Client("::1", server.port()).Get("/healthz");
  if (!res) GTEST_SKIP() << "IPv6 loopback unreachable: " << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "ok");
}

}  // namespace
}  // namespace vumo::observability
