/*
 * Registers the node's metric families and turns each reported run event into counter, gauge and
 * histogram updates. An admitted run goes through RunAdmitted and later RunEnded, which cancel out
 * on the executing gauge, while RunCost adds what the run used; a refused run goes to RunRejected
 * alone. Labelled series are found or created on demand by Family::Add, and the unlabelled ones
 * are created in the constructor. The containment series is replaced rather than updated, so it
 * has its own lock.
 */
#include "packages/observability/run_metrics.h"

#include <chrono>

#include "packages/observability/metrics.h"

namespace vumo::observability {
namespace {

// From a quick mock run to an agent session of an hour.
const prometheus::Histogram::BucketBoundaries& DurationBuckets() {
  // Upper bounds in seconds, inclusive and in ascending order as the histogram requires. A run of
  // 1.5 s counts from the 2.5 bound upwards; one longer than 3600 s counts only in the implicit
  // +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries b{0.05, 0.1, 0.25, 0.5, 1,   2.5,  5,   10,
                                                         30,   60,  120,  300, 600, 1800, 3600};
  return b;
}

// From a small script (16 MiB) to a build that fills a large machine (64 GiB).
const prometheus::Histogram::BucketBoundaries& MemoryBuckets() {
  static const prometheus::Histogram::BucketBoundaries b = [] {
    prometheus::Histogram::BucketBoundaries bounds;
    // Doubles from 2^24 to 2^36 bytes, which gives 13 bounds. Powers of two are exact in a double,
    // so the `<=` does reach the 64 GiB bound.
    for (double v = 16.0 * (1 << 20); v <= 64.0 * (1ull << 30); v *= 2) bounds.push_back(v);
    return bounds;
  }();
  return b;
}

}  // namespace

// Members without labels call Add({}) here, so their series are exported at 0 before anything
// happens. Labelled families export a series only after its first use. The registry owns all of
// these objects; the members are just references into it.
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
      cpuSeconds_(prometheus::BuildCounter()
                      .Name("vumo_node_run_cpu_seconds_total")
                      .Help("CPU time used by the processes of ended runs, by adapter and "
                            "final status.")
                      .Register(registry)),
      peakMemory_(prometheus::BuildHistogram()
                      .Name("vumo_node_run_peak_memory_bytes")
                      .Help("Peak memory of each ended run's processes, by adapter and final "
                            "status.")
                      .Register(registry)),
      tokens_(prometheus::BuildCounter()
                  .Name("vumo_node_run_tokens_total")
                  .Help("Model tokens of ended runs (as the tool counted them, else words), by "
                        "adapter, final status and direction.")
                  .Register(registry)),
      costUSD_(prometheus::BuildCounter()
                   .Name("vumo_node_run_cost_usd_total")
                   .Help("What the agent tools said the model calls of ended runs cost, in US "
                         "dollars, by adapter and final status.")
                   .Register(registry)),
      containment_(prometheus::BuildGauge()
                       .Name("vumo_node_containment_mode")
                       .Help("1 for the containment mode configured (mode) and the one in "
                             "force (in_force).")
                       .Register(registry)) {}

RunMetrics& RunMetrics::Default() {
  // The first call registers the families, and the language runs this initialiser once even if
  // threads race to it. The object is never deleted, so threads still reporting during exit do not
  // meet a destroyed one.
  static auto* m = new RunMetrics(DefaultRegistry());  // lives as long as the process
  return *m;
}

void RunMetrics::RunAdmitted(const std::string& adapter) {
  admitted_.Add({{"adapter", adapter}}).Increment();
  // Must be matched by exactly one RunEnded, or the gauge drifts from the real number of running
  // runs.
  executing_.Increment();
}

void RunMetrics::RunRejected(const std::string& adapter) {
  // Leaves the executing gauge alone, so a rejected run must not be reported to RunEnded as well.
  rejected_.Add({{"adapter", adapter}}).Increment();
}

void RunMetrics::RunEnded(const std::string& adapter, const std::string& status, Duration took) {
  ended_.Add({{"adapter", adapter}, {"status", status}}).Increment();
  executing_.Decrement();
  // The duration has no status label, so completed and failed runs of an adapter share one
  // histogram. The cast gives fractional seconds: 1500 ms is observed as 1.5.
  duration_.Add({{"adapter", adapter}}, DurationBuckets())
      .Observe(std::chrono::duration<double>(took).count());
}

void RunMetrics::RunCost(const std::string& adapter, const std::string& status,
                         const RunCostFigures& cost) {
  const prometheus::Labels labels{{"adapter", adapter}, {"status", status}};
  // A counter cannot go down, so negative figures are dropped; NaN also fails the comparison. Zero
  // passes and creates the series at 0.
  if (cost.cpu_seconds && *cost.cpu_seconds >= 0) {
    cpuSeconds_.Add(labels).Increment(*cost.cpu_seconds);
  }
  if (cost.peak_memory_bytes) {
    // The bounds matter when the series is first created; later calls with the same labels return
    // the existing histogram. A peak of 100 MiB counts from the 128 MiB bound upwards.
    peakMemory_.Add(labels, MemoryBuckets()).Observe(static_cast<double>(*cost.peak_memory_bytes));
  }
  for (const auto& [direction, n] :
       {std::pair{"input", cost.input_tokens}, std::pair{"output", cost.output_tokens}}) {
    // Unlike CPU time and cost, a zero count is skipped before the lookup. With 5 input and 0
    // output tokens, only the "input" series is touched.
    if (!n || *n <= 0) continue;
    tokens_.Add({{"adapter", adapter}, {"status", status}, {"direction", direction}})
        .Increment(static_cast<double>(*n));
  }
  if (cost.cost_usd && *cost.cost_usd >= 0) costUSD_.Add(labels).Increment(*cost.cost_usd);
}

void RunMetrics::SetContainment(const std::string& mode, const std::string& inForce) {
  // Held across removal, creation and the pointer update, so two callers cannot remove the same
  // series twice or leave two behind.
  std::lock_guard lock(containmentMu_);
  // Removal comes first because Add returns the existing gauge for labels already present: with an
  // unchanged mode, removing afterwards would drop the series just set. Remove destroys the gauge,
  // so the old pointer must not be used again.
  if (containmentSeries_ != nullptr) containment_.Remove(containmentSeries_);
  containmentSeries_ = &containment_.Add({{"mode", mode}, {"in_force", inForce}});
  containmentSeries_->Set(1);
}

}  // namespace vumo::observability
