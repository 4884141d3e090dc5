// RunMetrics: the node's own figures on /metrics, beside the process metrics. Every name
// carries the "vumo_node_" prefix:
//
//   vumo_node_runs_admitted_total{adapter}          runs that took their permits
//   vumo_node_runs_rejected_total{adapter}          runs refused (limits, an unknown
//                                                   adapter, or a node not ready to
//                                                   hold them)
//   vumo_node_runs_ended_total{adapter,status}      admitted runs by final status
//   vumo_node_runs_executing                        admitted runs not yet ended
//   vumo_node_run_duration_seconds{adapter}         admission to end, as a histogram
//   vumo_node_events_sent_total                     run events written to the edge
//   vumo_node_edge_link_up                          1 while the edge link is open
//   vumo_node_reconnects_total                      links registered again after a loss
//   vumo_node_containment_mode{mode,in_force}       1 for the configured containment
//                                                   mode and the one in force
//
// Safe for concurrent use. The per-event counter is one atomic add; label lookups happen
// once per run.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <mutex>
#include <string>

#include "packages/base/signal.h"

namespace vumo::observability {

class RunMetrics {
 public:
  // The `adapter` label of runs for names the node has no adapter under (or refused
  // before it knew its adapters): edges may send any name, and series must stay few.
  static constexpr char kUnknownAdapter[] = "unknown";

  // Registers the families on `registry`, which must outlive this object.
  explicit RunMetrics(prometheus::Registry& registry);
  RunMetrics(const RunMetrics&) = delete;
  RunMetrics& operator=(const RunMetrics&) = delete;

  // The node's metrics, on the registry that "/metrics" serves.
  static RunMetrics& Default();

  void RunAdmitted(const std::string& adapter);
  void RunRejected(const std::string& adapter);
  // An admitted run's end: `status` is its final history status, `took` its whole life.
  void RunEnded(const std::string& adapter, const std::string& status, Duration took);
  void EventSent() { eventsSent_.Increment(); }
  void SetLinkUp(bool up) { linkUp_.Set(up ? 1 : 0); }
  void Reconnected() { reconnects_.Increment(); }
  // The containment mode the configuration asked for ("auto", "required", "off") and the
  // one in force (a fixed word such as "cgroup-v2" or "process-group"): one series at 1,
  // replacing any set before.
  void SetContainment(const std::string& mode, const std::string& inForce);

 private:
  prometheus::Family<prometheus::Counter>& admitted_;
  prometheus::Family<prometheus::Counter>& rejected_;
  prometheus::Family<prometheus::Counter>& ended_;
  prometheus::Gauge& executing_;
  prometheus::Family<prometheus::Histogram>& duration_;
  prometheus::Counter& eventsSent_;
  prometheus::Gauge& linkUp_;
  prometheus::Counter& reconnects_;
  prometheus::Family<prometheus::Gauge>& containment_;
  std::mutex containmentMu_;
  prometheus::Gauge* containmentSeries_ = nullptr;  // guarded by containmentMu_
};

}  // namespace vumo::observability
