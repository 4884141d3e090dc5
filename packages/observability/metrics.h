// The node's HTTP endpoint: "/metrics" serves the Prometheus text exposition of the default
// registry (the standard process metrics, read from /proc at each scrape), "/healthz"
// answers "ok" to any method, and every other path is 404.
//
//   MetricsServer server;
//   std::jthread task([&] {
//     logger->Warn("metrics server exited", {ErrField(server.Serve(9091))});
//   });
//   ...
//   server.Stop();  // Serve returns ErrServerClosed(); then join the task
#pragma once

#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/signal.h"

namespace httplib {
class Server;
}

namespace vumo::observability {

// The registry that "/metrics" exposes beside the process metrics. The node registers
// nothing of its own; the registry is there for whoever needs a metric later.
prometheus::Registry& DefaultRegistry();

// The families "/metrics" serves: the process metrics of this moment and everything in the
// default registry.
std::vector<prometheus::MetricFamily> GatherMetrics();

// "http: Server closed": what Serve returns after Stop.
const vumo::Error& ErrServerClosed();

// One endpoint server. Serve runs on the caller's task until the server fails or is
// stopped; Stop and BoundPort may be called from any thread. Serve may be called once.
class MetricsServer {
 public:
  MetricsServer();
  ~MetricsServer();  // REQUIRES: Serve has returned (or never ran)
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on all interfaces at `port` (0: a port of the system's choosing) and serves
  // each request on a task of its own. Returns the error when listening fails
  // ("listen tcp :9091: bind: address already in use"), ErrServerClosed() after Stop.
  vumo::Error Serve(int port);

  // Closes the listener and ends Serve; requests in flight finish first. Also keeps a
  // Serve that has not started yet from serving. Safe to call more than once.
  void Stop();

  // The port listened on, once listening; 0 before that and when Serve failed.
  int BoundPort() const { return bound_port_.load(); }

  // Waits until Serve listens or has failed; the bound port, or 0 on failure or timeout.
  int WaitListening(Duration timeout) const;

 private:
  enum class State { kIdle, kListening, kStopped };

  std::unique_ptr<httplib::Server> server_;
  std::mutex mu_;
  State state_ = State::kIdle;
  bool served_ = false;
  std::atomic<bool> listen_returned_{false};
  std::atomic<int> bound_port_{0};
  Signal ready_;  // raised once listening, or when Serve returns
};

// Serves the endpoint on `port` until the server fails and returns that error.
vumo::Error ServeMetrics(int port);

}  // namespace vumo::observability
