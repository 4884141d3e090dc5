#include "packages/observability/metrics.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <prometheus/counter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vumo::observability {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A metrics server serving on its own task for the life of the fixture.
class RunningServer {
 public:
  explicit RunningServer(int port = 0, ReadinessCheck ready = {}) : server_(std::move(ready)) {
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

// "/readyz" follows the readiness check from one request to the next; "/healthz" does not.
TEST(MetricsServerTest, ReadyzAnswersTheReadinessCheck) {
  std::mutex mu;
  std::string reason = "edge link down";
  RunningServer server(0, [&] {
    std::lock_guard lock(mu);
    return reason;
  });
  ASSERT_GT(server.port(), 0);
  httplib::Client client("127.0.0.1", server.port());

  auto res = client.Get("/readyz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "edge link down");
  EXPECT_EQ(client.Get("/healthz")->status, 200);

  {
    std::lock_guard lock(mu);
    reason.clear();
  }
  res = client.Get("/readyz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");

  // A server made without a check is always ready.
  RunningServer plain(0);
  res = httplib::Client("127.0.0.1", plain.port()).Get("/readyz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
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

// A loopback connection driven by hand, for what a well-behaved HTTP client never does.
class RawClient {
 public:
  // `rcvbuf` > 0 shrinks the receive window, so that an answer the client does not read
  // backs up into the server's socket.
  explicit RawClient(int port, int rcvbuf = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { Close(); }

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // What the server sends until it ends the connection; `ended` tells whether it did
  // within `limit`.
  std::string ReadToEnd(bool* ended, std::chrono::milliseconds limit = 10s) {
    std::string out;
    *ended = false;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        *ended = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Whether the server's answer has begun to arrive within `limit` (nothing is read).
  bool AnswerBegins(std::chrono::milliseconds limit = 30s) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }

  // Goes away abruptly: the peer sees a reset, not an orderly close.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The server still answers a well-behaved client. The limits are generous: rendering the
// bulk metrics for the other clients first takes seconds under the sanitizers on a loaded
// machine, and what is checked is that the answer comes, not how fast.
void ExpectHealthy(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10s);
  client.set_read_timeout(10s);
  auto res = client.Get("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");
}

TEST(MetricsServerTest, AnswersEachRequestFormExactly) {
  RunningServer server(0);
  ASSERT_GT(server.port(), 0);
  const std::string ok_headers =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n";
  const std::string not_found_headers =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 19\r\nConnection: close\r\n\r\n";
  const std::string bad = "HTTP/1.1 400 Bad Request\r\n";
  struct Case {
    std::string request;
    std::string answer;  // the whole answer, or the start of it for errors
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", ok_headers + "ok"},
      {"HEAD /healthz HTTP/1.1\r\n\r\n", ok_headers},
      {"PATCH /healthz?verbose=1 HTTP/1.0\n\n", ok_headers + "ok"},  // bare line feeds
      {"GET http://node:9091/healthz HTTP/1.1\r\n\r\n", ok_headers + "ok"},
      {"GET /nope HTTP/1.1\r\n\r\n", not_found_headers + "404 page not found\n"},
      {"HEAD /healthz/ HTTP/1.1\r\n\r\n", not_found_headers},
      {"OPTIONS * HTTP/1.1\r\n\r\n", not_found_headers + "404 page not found\n"},
      {"GARBAGE\r\n\r\n", bad},
      {"\r\n\r\n", bad},
      {"GET /healthz\r\n\r\n", bad},
      {"GET  /healthz HTTP/1.1\r\n\r\n", bad},
      {"GET healthz HTTP/1.1\r\n\r\n", bad},
      {"G(T /healthz HTTP/1.1\r\n\r\n", bad},
      {"GET /healthz HTTP/1.x\r\n\r\n", bad},
      {"GET /health\x01z HTTP/1.1\r\n\r\n", bad},
      {"GET /healthz HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"GET /healthz HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const Case& c : cases) {
    RawClient raw(server.port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.Send(c.request)) << c.request;
    bool ended = false;
    std::string answer = raw.ReadToEnd(&ended);
    EXPECT_TRUE(ended) << c.request;  // every answer ends its connection
    if (c.answer.starts_with("HTTP/1.1 200") || c.answer.starts_with("HTTP/1.1 404")) {
      EXPECT_EQ(answer, c.answer) << c.request;
    } else {
      EXPECT_THAT(answer, ::testing::StartsWith(c.answer)) << c.request;
      EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n")) << c.request;
    }
  }

  // HEAD of the metrics: their headers and length, no body.
  httplib::Client client("127.0.0.1", server.port());
  auto head = client.Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_GT(std::stoul(head->get_header_value("Content-Length")), 100u);
}

TEST(MetricsServerTest, SilentAndVanishingClientsNeitherDelayNorStopTheServer) {
  RunningServer server(0);
  ASSERT_GT(server.port(), 0);
  const int port = server.port();

  // Clients that hold connections without finishing a request.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  ASSERT_TRUE(idle[0]->Send("GET /heal"));
  ASSERT_TRUE(idle[1]->Send("GET /healthz HTTP/1.1\r\nHost: x\r\n"));
  ExpectHealthy(port);

  // Clients that go away at every stage.
  { RawClient gone(port); }
  {
    RawClient gone(port);
    ASSERT_TRUE(gone.Send("GET /metr"));
  }
  {
    RawClient gone(port);
    ASSERT_TRUE(gone.Send("GET /metr"));
    gone.Reset();
  }
  for (int i = 0; i < 20; ++i) {
    RawClient gone(port);
    ASSERT_TRUE(gone.Send("GET /metrics HTTP/1.1\r\n\r\n"));
    if (i % 2 == 0) std::this_thread::sleep_for(1ms);
    gone.Reset();
  }
  ExpectHealthy(port);

  // A client that never finishes its request is let go after its time limit.
  bool ended = false;
  EXPECT_EQ(idle[1]->ReadToEnd(&ended, 15s), "");
  EXPECT_TRUE(ended);
  ExpectHealthy(port);
}

TEST(MetricsServerTest, AtTheConnectionCapNewClientsWaitForAFreeSlot) {
  RunningServer server(0);
  ASSERT_GT(server.port(), 0);
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  auto health = std::async(std::launch::async, [port = server.port()] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10s);
    return client.Get("/healthz");
  });
  // All slots are taken: the request waits in the backlog...
  EXPECT_EQ(health.wait_for(300ms), std::future_status::timeout);
  // ...until a client leaves.
  idle.front()->Close();
  ASSERT_EQ(health.wait_for(10s), std::future_status::ready);
  auto res = health.get();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "ok");
}

// Enough series that the metrics answer (over 1 MB) cannot fit into the socket buffers of
// a client that does not read it.
class BulkMetrics {
 public:
  BulkMetrics()
      : family_(prometheus::BuildCounter()
                    .Name("vumo_test_bulk_total")
                    .Help("Series that make the answer large.")
                    .Register(DefaultRegistry())) {
    for (int i = 0; i < 30000; ++i) family_.Add({{"series", std::to_string(i)}});
  }
  ~BulkMetrics() { DefaultRegistry().Remove(family_); }

 private:
  prometheus::Family<prometheus::Counter>& family_;
};

// The whole answer the client read, checked against its own Content-Length.
void ExpectCompleteAnswer(const std::string& answer) {
  const size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  std::smatch m;
  const std::string head = answer.substr(0, head_end);
  ASSERT_TRUE(std::regex_search(head, m, std::regex("Content-Length: ([0-9]+)")));
  EXPECT_EQ(answer.size() - head_end - 4, std::stoul(m[1]));
  size_t series = 0;
  for (size_t at = answer.find("\nvumo_test_bulk_total{"); at != std::string::npos;
       at = answer.find("\nvumo_test_bulk_total{", at + 1)) {
    ++series;
  }
  EXPECT_EQ(series, 30000u);
}

TEST(MetricsServerTest, ARequestWithABodyGetsItsWholeAnswer) {
  BulkMetrics bulk;
  RunningServer server(0);
  ASSERT_GT(server.port(), 0);
  httplib::Client client("127.0.0.1", server.port());
  auto res = client.Post("/healthz", std::string(32 * 1024, 'x'), "application/octet-stream");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "ok");

  // The body is still unread when the answer has been handed to the socket, and much of a
  // large answer is still on its way: closing then would reset the connection and lose the
  // rest of the answer.
  RawClient raw(server.port(), 4096);
  ASSERT_TRUE(raw.Send("POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
                       std::string(100000, 'y')));
  bool ended = false;
  std::string answer = raw.ReadToEnd(&ended);
  EXPECT_TRUE(ended);
  ExpectCompleteAnswer(answer);
}

TEST(MetricsServerTest, AClientThatDoesNotReadItsAnswerHoldsNoOneElseUp) {
  BulkMetrics bulk;
  RunningServer server(0);
  ASSERT_GT(server.port(), 0);

  RawClient slow(server.port(), 4096);
  ASSERT_TRUE(slow.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  RawClient vanishing(server.port(), 4096);
  ASSERT_TRUE(vanishing.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(slow.AnswerBegins());
  ASSERT_TRUE(vanishing.AnswerBegins());
  ExpectHealthy(server.port());
  vanishing.Reset();  // in the middle of its answer
  ExpectHealthy(server.port());

  // The slow client still gets all of its answer, in as many pieces as it takes.
  bool ended = false;
  std::string answer = slow.ReadToEnd(&ended);
  EXPECT_TRUE(ended);
  ExpectCompleteAnswer(answer);
}

TEST(MetricsServerTest, StopFinishesAnswersUnderWayAndDropsRequestsStillArriving) {
  BulkMetrics bulk;
  RunningServer server(0);
  ASSERT_GT(server.port(), 0);

  // Both are in the server's hands once the slow client's answer begins: the partial one
  // connected first, and connections are taken in order.
  RawClient partial(server.port());
  ASSERT_TRUE(partial.Send("GET /metrics HTTP/1.1\r\n"));
  RawClient slow(server.port(), 4096);
  ASSERT_TRUE(slow.Send("GET /metrics HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(slow.AnswerBegins());

  auto stopped = std::async(std::launch::async, [&] { return server.Stop(); });
  bool ended = false;
  EXPECT_EQ(partial.ReadToEnd(&ended), "");
  EXPECT_TRUE(ended);
  EXPECT_FALSE(RawClient(server.port()).connected());  // the listener is closed

  std::string answer = slow.ReadToEnd(&ended);
  EXPECT_TRUE(ended);
  ExpectCompleteAnswer(answer);
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), ErrServerClosed());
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
