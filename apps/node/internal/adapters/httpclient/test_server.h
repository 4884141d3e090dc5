// Test support: a small HTTP server on loopback (cpp-httplib) standing in for a model
// server, with helpers to stream a body in chosen pieces, to stall, and to cut the
// connection mid-body. For tests and benchmarks only.
//
//   TestServer srv;
//   srv.http().Post("/api/chat", [&](const httplib::Request&, httplib::Response& res) {
//     TestServer::StreamPieces(res, {"{\"a\":", "1}"}, TestServer::End::kDone);
//   });
//   srv.Start();
//   ... srv.URL() ...
#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/signal.h"

namespace vumo::adapters::httpclient {

class TestServer {
 public:
  // How a streamed body ends after its pieces.
  enum class End {
    kDone,   // the terminating chunk: a clean end of the body
    kCut,    // the connection closes without it
    kStall,  // nothing more until the server is released (the test ends)
  };

  TestServer() {
    // One request per connection, so stopping never waits on an idle keep-alive.
    server_.set_keep_alive_max_count(1);
    // After the handler, so the request's body has been read.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    });
  }
  ~TestServer() { Stop(); }

  httplib::Server& http() { return server_; }

  // Listens on a free loopback port; call after adding the handlers.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Releases stalled handlers and stops listening. Idempotent.
  void Stop() {
    release_.Raise();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Raised when the server stops: stalled handlers wait on it.
  Signal& released() { return release_; }
  // Holds the calling handler until the server is released.
  void Stall() { (void)release_.WaitFor(std::chrono::minutes(5)); }

  // The requests answered so far, in order.
  std::vector<httplib::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // A chunked 200 answer: each piece is one chunk on the wire, then the ending.
  void StreamPieces(httplib::Response& res, std::vector<std::string> pieces, End end,
                    const std::string& contentType = "application/x-ndjson") {
    res.set_chunked_content_provider(
        contentType, [this, pieces = std::move(pieces), end](size_t, httplib::DataSink& sink) {
          for (const std::string& p : pieces) {
            if (!sink.write(p.data(), p.size())) return false;
          }
          if (end == End::kStall) Stall();
          if (end != End::kDone) return false;  // closes without the last chunk
          sink.done();
          return true;
        });
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  Signal release_;
  std::mutex mu_;
  std::vector<httplib::Request> requests_;
};

}  // namespace vumo::adapters::httpclient
