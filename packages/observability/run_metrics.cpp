#include "packages/observability/run_metrics.h"

#include <chrono>

#include "packages/observability/metrics.h"

namespace vumo::observability {
namespace {

// From a quick mock run to an agent session of an hour.
const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  static const prometheus::Histogram::BucketBoundaries b{0.05, 0.1, 0.25, 0.5, 1,   2.5,  5,   10,
                                                         30,   60,  120,  300, 600, 1800, 3600};
  return b;
}

}  // namespace

RunMetrics::RunMetrics(prometheus::Registry& registry)
    : admitted_(prometheus::BuildCounter()
                    .Name("vumo_node_runs_admitted_total")
                    .Help("Runs admitted for execution, by adapter.")
                    .Register(registry)),
      rejected_(prometheus::BuildCounter()
                    .Name("vumo_node_runs_rejected_total")
                    .Help("Runs refused before execution, by adapter.")
                    .Register(registry)),
      ended_(prometheus::BuildCounter()
                 .Name("vumo_node_runs_ended_total")
                 .Help("Admitted runs that ended, by adapter and final status.")
                 .Register(registry)),
      executing_(prometheus::BuildGauge()
                     .Name("vumo_node_runs_executing")
                     .Help("Admitted runs that have not ended yet.")
                     .Register(registry)
                     .Add({})),
      duration_(prometheus::BuildHistogram()
                    .Name("vumo_node_run_duration_seconds")
                    .Help("Time from a run's admission to its end, by adapter.")
                    .Register(registry)),
      eventsSent_(prometheus::BuildCounter()
                      .Name("vumo_node_events_sent_total")
                      .Help("Run events written to the edge.")
                      .Register(registry)
                      .Add({})),
      linkUp_(prometheus::BuildGauge()
                  .Name("vumo_node_edge_link_up")
                  .Help("1 while the node's link to the edge is open, else 0.")
                  .Register(registry)
                  .Add({})),
      reconnects_(prometheus::BuildCounter()
                      .Name("vumo_node_reconnects_total")
                      .Help("Times the node registered with the edge again after losing the link.")
                      .Register(registry)
                      .Add({})),
      containment_(prometheus::BuildGauge()
                       .Name("vumo_node_containment_mode")
                       .Help("1 for the containment mode configured (mode) and the one in "
                             "force (in_force).")
                       .Register(registry)) {}

RunMetrics& RunMetrics::Default() {
  static auto* m = new RunMetrics(DefaultRegistry());  // lives as long as the process
  return *m;
}

void RunMetrics::RunAdmitted(const std::string& adapter) {
  admitted_.Add({{"adapter", adapter}}).Increment();
  executing_.Increment();
}

void RunMetrics::RunRejected(const std::string& adapter) {
  rejected_.Add({{"adapter", adapter}}).Increment();
}

void RunMetrics::RunEnded(const std::string& adapter, const std::string& status, Duration took) {
  ended_.Add({{"adapter", adapter}, {"status", status}}).Increment();
  executing_.Decrement();
  duration_.Add({{"adapter", adapter}}, DurationBuckets())
      .Observe(std::chrono::duration<double>(took).count());
}

void RunMetrics::SetContainment(const std::string& mode, const std::string& inForce) {
  std::lock_guard lock(containmentMu_);
  if (containmentSeries_ != nullptr) containment_.Remove(containmentSeries_);
  containmentSeries_ = &containment_.Add({{"mode", mode}, {"in_force", inForce}});
  containmentSeries_->Set(1);
}

}  // namespace vumo::observability
