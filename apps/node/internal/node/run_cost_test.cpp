// What a run cost reaches the history row with its outcome, as the adapter told it in the
// terminal event the edge receives.
#include "apps/node/internal/runtime/run_cost.h"

#include <gtest/gtest.h>

#include "apps/node/internal/node/node_test_support.h"

namespace vumo::node::testing {
namespace {

// Ends every run with the terminal event of `type`, carrying `cost`.
class costAdapter : public runtime::Adapter {
 public:
  costAdapter(std::string type, runtime::RunCost cost)
      : type_(std::move(type)), cost_(std::move(cost)) {}
  Result<runtime::Capabilities> Capabilities(const Context&) override {
    return runtime::Capabilities{.adapter_name = "cost", .targets = {"t"}};
  }
  Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                runtime::EventSink& sink) override {
    (void)sink.Emit(ctx, Event(spec.run_id, runtime::kEventStart));
    // The terminal type is the constructor's choice, so one class serves both the completed and
    // the failed run.
    runtime::RuntimeEvent end = Event(spec.run_id, type_);
    if (type_ == runtime::kEventError) end.error = "tool failed";
    // The cost has to be in the event before Emit, because the event is the only way this adapter
    // reports it: Execute returns just an Error.
    runtime::PutRunCost(cost_, end);
    (void)sink.Emit(ctx, end);
    // The return value agrees with the event just emitted: "error" goes with a failure, any other
    // type with an empty Error, which means success.
    return type_ == runtime::kEventError ? Error::New("cost adapter: tool failed") : Error();
  }
  std::string Name() const override { return "cost"; }

 private:
  const std::string type_;
  const runtime::RunCost cost_;
};

TEST(NodeRunCostTest, TheHistoryRowKeepsWhatTheTerminalEventSays) {
  const runtime::RunCost toolCost{
      .cpu_seconds = 1.5,
      .peak_memory_bytes = uint64_t{100} << 20,
      .processes = uint64_t{4},
      .usage = runtime::UsageStats{.input_tokens = 10, .output_tokens = 7},
      .cost_usd = 0.25,
      .usage_source = runtime::kUsageFromTool};
  // Peak memory, processes and cost_usd stay unset here, so the failed run can show that a missing
  // figure stays missing in the row.
  const runtime::RunCost wordsCost{
      .cpu_seconds = 0.25,
      .usage = runtime::UsageStats{.input_tokens = 2, .output_tokens = 3},
      .usage_source = runtime::kUsageFromWords};
  // Both instances share the type name "cost"; the keys "ok" and "bad" are what the run messages
  // name to pick one.
  edgeNode env({.adapters = {{"ok", "cost", std::make_shared<costAdapter>("complete", toolCost)},
                             {"bad", "cost", std::make_shared<costAdapter>("error", wordsCost)}}});

  ASSERT_TRUE(env.edge->SendRun(RunMessage("r-ok", "ok")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("r-ok", "complete", kWait));
  // The row is read once, with no WaitForOutcome, so the test also relies on the outcome being
  // recorded before the edge sees the terminal event.
  auto row = env.Row("r-ok");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Status, "completed");
  const runtime::RunCost& c = row->Cost;
  // 1.5 and 0.25 have exact binary forms, so plain equality is enough for the doubles.
  EXPECT_EQ(c.cpu_seconds, 1.5);
  EXPECT_EQ(c.peak_memory_bytes, uint64_t{100} << 20);
  EXPECT_EQ(c.processes, uint64_t{4});
  ASSERT_TRUE(c.usage.has_value());
  EXPECT_EQ(c.usage->input_tokens, 10);
  EXPECT_EQ(c.usage->output_tokens, 7);
  EXPECT_EQ(c.cost_usd, 0.25);
  EXPECT_EQ(c.usage_source, "tool");
  // The edge got the same figures.
  const vumo::RunEvent end = env.edge->Events("r-ok").back();
  EXPECT_EQ(end.usage().input_tokens(), 10);
  EXPECT_EQ(end.metadata().at("cpu_seconds"), "1.5");
  // Metadata values are text: 100 << 20 is 100 * 1048576, written out as 104857600.
  EXPECT_EQ(end.metadata().at("peak_memory_bytes"), "104857600");
  EXPECT_EQ(end.metadata().at("cost_usd"), "0.25");
  EXPECT_EQ(end.metadata().at("usage_source"), "tool");

  // A failed run's cost is kept too.
  ASSERT_TRUE(env.edge->SendRun(RunMessage("r-bad", "bad")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("r-bad", "error", kWait));
  row = env.Row("r-bad");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Status, "failed");
  EXPECT_EQ(row->Cost.cpu_seconds, 0.25);
  EXPECT_EQ(row->Cost.usage_source, "words");
  EXPECT_FALSE(row->Cost.cost_usd.has_value());

  // An adapter that says nothing of the cost (the mock's usage only) leaves it unknown.
  ASSERT_TRUE(env.edge->SendRun(RunMessage("r-mock", "mock", "a b")).ok());
  ASSERT_TRUE(env.edge->WaitForEventType("r-mock", "complete", kWait));
  row = env.Row("r-mock");
  ASSERT_TRUE(row.has_value());
  // Unknown means an empty optional, which stays distinct from a measured zero.
  EXPECT_FALSE(row->Cost.cpu_seconds.has_value());
  EXPECT_TRUE(row->Cost.usage.has_value());
  EXPECT_EQ(row->Cost.usage_source, "");
}

}  // namespace
}  // namespace vumo::node::testing
