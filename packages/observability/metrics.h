// The node's HTTP endpoint: "/metrics" serves the Prometheus text exposition of the default
// registry (the standard process metrics, read from /proc at each scrape, and the node's
// run metrics), "/healthz" answers "ok" to any method, "/readyz" answers "ok" while the
// readiness check finds nothing missing and 503 with its one-line reason otherwise, and
// every other path is 404.
//
//   MetricsServer server;
//   std::jthread task([&] {
//     logger->Warn("metrics server exited", {ErrField(server.Serve(9091))});
//   });
//   ...
//   server.Stop();  // Serve returns ErrServerClosed(); then join the task
//
// The server is a plain-socket HTTP/1.1 responder: one poll loop on the thread that calls
// Serve handles the listener and every connection, and each connection carries one request
// and one answer ("Connection: close"). Request bodies are read and discarded, never kept.
// Limits keep any client from holding the server: a request head is at most 8 KiB (larger
// ones get 431), a client has 5 s to send its request head and 5 s to take the answer, and
// at most 64 connections are open at once (the rest wait in the listen backlog).
#pragma once

#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/signal.h"

namespace vumo::observability {

// The registry that "/metrics" exposes beside the process metrics. The node registers
// nothing of its own; the registry is there for whoever needs a metric later.
prometheus::Registry& DefaultRegistry();

// The families "/metrics" serves: the process metrics of this moment and everything in the
// default registry.
std::vector<prometheus::MetricFamily> GatherMetrics();

// "http: Server closed": what Serve returns after Stop.
const vumo::Error& ErrServerClosed();

// Why the node is not ready to take work, or empty when it is. Called on the server's
// thread for every "/readyz" request; it must be quick and safe from that thread.
using ReadinessCheck = std::function<std::string()>;

// One endpoint server. Serve runs on the caller's thread until the server fails or is
// stopped, and starts no thread of its own; Stop, BoundPort and WaitListening may be called
// from any thread. Serve may be called once.
class MetricsServer {
 public:
  MetricsServer() = default;
  // `ready` answers "/readyz"; without one the endpoint is always ready.
  explicit MetricsServer(ReadinessCheck ready) : ready_check_(std::move(ready)) {}
  ~MetricsServer() = default;  // REQUIRES: Serve has returned (or never ran)
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // Listens on all interfaces at `port` (0: a port of the system's choosing) and serves
  // every connection on the calling thread. Returns the error when listening fails
  // ("listen tcp :9091: bind: address already in use"), ErrServerClosed() after Stop.
  vumo::Error Serve(int port);

  // Closes the listener and ends Serve; answers already being written finish first (each
  // within its time limit), connections still sending their request are closed. Also keeps
  // a Serve that has not started yet from serving. Safe to call more than once.
  void Stop() { stop_.Raise(); }

  // The port listened on, once listening; 0 before that and when Serve failed.
  int BoundPort() const { return bound_port_.load(); }

  // Waits until Serve listens or has failed; the bound port, or 0 on failure or timeout.
  int WaitListening(Duration timeout) const;

 private:
  const ReadinessCheck ready_check_;
  std::atomic<bool> served_{false};
  std::atomic<int> bound_port_{0};
  Signal ready_;  // raised once listening, or when Serve returns
  Signal stop_;   // raised by Stop; its descriptor wakes the poll loop
};

// Serves the endpoint on `port` until the server fails and returns that error.
vumo::Error ServeMetrics(int port);

}  // namespace vumo::observability
