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
//   vumo_node_run_cpu_seconds_total{adapter,status} CPU time of ended runs' processes
//   vumo_node_run_peak_memory_bytes{adapter,status} each ended run's peak memory, as a
//                                                   histogram
//   vumo_node_run_tokens_total{adapter,status,direction}
//                                                   model tokens of ended runs, "input"
//                                                   or "output"
//   vumo_node_run_cost_usd_total{adapter,status}    what the tools said the model calls
//                                                   of ended runs cost
//
// Safe for concurrent use. The per-event counter is one atomic add; label lookups happen
// once per run.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <cstdint>
#include <mutex>
#include <optional>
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
  // What an ended run cost, under the same labels as its RunEnded; a figure the run did
  // not know adds nothing.
  struct RunCostFigures {
    std::optional<double> cpu_seconds;
    std::optional<uint64_t> peak_memory_bytes;
    std::optional<int64_t> input_tokens;
    std::optional<int64_t> output_tokens;
    std::optional<double> cost_usd;
  };
  void RunCost(const std::string& adapter, const std::string& status, const RunCostFigures& cost);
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
  prometheus::Family<prometheus::Counter>& cpuSeconds_;
  prometheus::Family<prometheus::Histogram>& peakMemory_;
  prometheus::Family<prometheus::Counter>& tokens_;
  prometheus::Family<prometheus::Counter>& costUSD_;
  prometheus::Family<prometheus::Gauge>& containment_;
  std::mutex containmentMu_;
  prometheus::Gauge* containmentSeries_ = nullptr;  // guarded by containmentMu_
};

}  // namespace vumo::observability
