#include "packages/observability/run_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

namespace vumo::observability {
namespace {

using namespace std::chrono_literals;

// The families of a registry by name, each metric keyed by its labels ("k=v,k=v").
struct snapshot {
  std::map<std::string, prometheus::MetricFamily> families;

  explicit snapshot(prometheus::Registry& r) {
    for (auto& f : r.Collect()) families[f.name] = f;
  }
  const prometheus::ClientMetric* metric(const std::string& family,
                                         const std::string& labels = "") const {
    auto it = families.find(family);
    if (it == families.end()) return nullptr;
    for (const auto& m : it->second.metric) {
      std::string key;
      for (const auto& l : m.label) key += (key.empty() ? "" : ",") + l.name + "=" + l.value;
      if (key == labels) return &m;
    }
    return nullptr;
  }
};

// The run life cycle as the node reports it: admitted runs count as executing until they
// end, each end is counted by status and timed, and rejections never execute.
TEST(RunMetricsTest, CountsRunsByAdapterAndStatus) {
  prometheus::Registry registry;
  RunMetrics m(registry);
  m.RunAdmitted("mock");
  m.RunAdmitted("mock");
  m.RunAdmitted("cli");
  m.RunRejected("mock");
  m.RunEnded("mock", "completed", 1500ms);
  m.RunEnded("cli", "failed", 20ms);
  for (int i = 0; i < 3; ++i) m.EventSent();
  m.SetLinkUp(true);
  m.Reconnected();

  snapshot s(registry);
  ASSERT_NE(s.metric("vumo_node_runs_admitted_total", "adapter=mock"), nullptr);
  EXPECT_EQ(s.metric("vumo_node_runs_admitted_total", "adapter=mock")->counter.value, 2);
  EXPECT_EQ(s.metric("vumo_node_runs_admitted_total", "adapter=cli")->counter.value, 1);
  EXPECT_EQ(s.metric("vumo_node_runs_rejected_total", "adapter=mock")->counter.value, 1);
  EXPECT_EQ(s.metric("vumo_node_runs_ended_total", "adapter=mock,status=completed")->counter.value,
            1);
  EXPECT_EQ(s.metric("vumo_node_runs_ended_total", "adapter=cli,status=failed")->counter.value, 1);
  EXPECT_EQ(s.metric("vumo_node_runs_executing")->gauge.value, 1);
  EXPECT_EQ(s.metric("vumo_node_events_sent_total")->counter.value, 3);
  EXPECT_EQ(s.metric("vumo_node_edge_link_up")->gauge.value, 1);
  EXPECT_EQ(s.metric("vumo_node_reconnects_total")->counter.value, 1);

  const auto* h = s.metric("vumo_node_run_duration_seconds", "adapter=mock");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->histogram.sample_count, 1u);
  EXPECT_DOUBLE_EQ(h->histogram.sample_sum, 1.5);
  // 1.5 s falls in the 2.5 s bucket and above, not in the 1 s one.
  for (const auto& b : h->histogram.bucket) {
    EXPECT_EQ(b.cumulative_count, b.upper_bound >= 2.5 ? 1u : 0u) << b.upper_bound;
  }

  m.SetLinkUp(false);
  EXPECT_EQ(snapshot(registry).metric("vumo_node_edge_link_up")->gauge.value, 0);
}

// What ended runs cost adds up per adapter and outcome; a figure a run did not know adds
// nothing, not a zero sample.
TEST(RunMetricsTest, RunCostByAdapterAndOutcome) {
  prometheus::Registry registry;
  RunMetrics m(registry);
  m.RunCost("cli", "completed",
            {.cpu_seconds = 1.5,
             .peak_memory_bytes = 100u << 20,
             .input_tokens = 10,
             .output_tokens = 4,
             .cost_usd = 0.25});
  m.RunCost("cli", "completed", {.cpu_seconds = 0.5, .input_tokens = 5, .output_tokens = 0});
  m.RunCost("cli", "failed", {.cost_usd = 0.125});
  m.RunCost("mock", "completed", {});

  snapshot s(registry);
  const auto* cpu = s.metric("vumo_node_run_cpu_seconds_total", "adapter=cli,status=completed");
  ASSERT_NE(cpu, nullptr);
  EXPECT_DOUBLE_EQ(cpu->counter.value, 2.0);
  EXPECT_EQ(s.metric("vumo_node_run_tokens_total", "adapter=cli,direction=input,status=completed")
                ->counter.value,
            15);
  EXPECT_EQ(s.metric("vumo_node_run_tokens_total", "adapter=cli,direction=output,status=completed")
                ->counter.value,
            4);
  EXPECT_DOUBLE_EQ(
      s.metric("vumo_node_run_cost_usd_total", "adapter=cli,status=failed")->counter.value, 0.125);
  const auto* mem = s.metric("vumo_node_run_peak_memory_bytes", "adapter=cli,status=completed");
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(mem->histogram.sample_count, 1u);
  for (const auto& b : mem->histogram.bucket) {
    EXPECT_EQ(b.cumulative_count, b.upper_bound >= 100.0 * (1 << 20) ? 1u : 0u) << b.upper_bound;
  }
  // Runs that knew nothing of their cost add no series.
  EXPECT_EQ(s.metric("vumo_node_run_cpu_seconds_total", "adapter=mock,status=completed"), nullptr);
  EXPECT_EQ(s.metric("vumo_node_run_cpu_seconds_total", "adapter=cli,status=failed"), nullptr);
}

// One series says which containment is in force; a second call replaces it rather than
// leaving two modes at 1.
TEST(RunMetricsTest, ContainmentModeIsOneSeries) {
  prometheus::Registry registry;
  RunMetrics m(registry);
  m.SetContainment("auto", "process-group");
  m.SetContainment("required", "cgroup-v2+v1");
  snapshot s(registry);
  ASSERT_EQ(s.families.at("vumo_node_containment_mode").metric.size(), 1u);
  const auto* g = s.metric("vumo_node_containment_mode", "in_force=cgroup-v2+v1,mode=required");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->gauge.value, 1);
}

}  // namespace
}  // namespace vumo::observability
