#include "apps/node/internal/runtime/adapter.h"

#include <gtest/gtest.h>

#include <vector>

namespace vumo::runtime {
namespace {

// A sink that keeps what it is given.
class CollectingSink : public EventSink {
 public:
  Error Emit(const Context&, const RuntimeEvent& ev) override {
    events.push_back(ev);
    return {};
  }
  std::vector<RuntimeEvent> events;
};

class PlainAdapter : public Adapter {
 public:
  Result<runtime::Capabilities> Capabilities(const Context&) override {
    return runtime::Capabilities{"plain", "", {"t"}, 0};
  }
  Error Execute(const Context& ctx, const ExecutionSpec& spec, EventSink& sink) override {
    // A failed emit ends the run with the sink's own error. The context is looked at after this
    // event, so a cancelled run still leaves its start event behind.
    if (Error err = sink.Emit(ctx, {.run_id = spec.run_id, .type = kEventStart}); err) return err;
    if (ctx.Done()) return Wrap(ErrRunCancelled(), "plain adapter");
    return sink.Emit(ctx, {.run_id = spec.run_id, .type = kEventComplete});
  }
  std::string Name() const override { return "plain"; }
};

// An adapter that also answers commands and ends sessions.
class FullAdapter : public PlainAdapter, public CommandHandler, public SessionTerminator {
 public:
  Result<CommandResponse> HandleCommand(const Context&, const CommandRequest& req) override {
    return CommandResponse{.request_id = req.request_id, .type = req.type};
  }
  Error TerminateSession(const Context&, const std::string&, const std::string&) override {
    return {};
  }
};

TEST(AdapterTest, OptionalInterfacesAreFoundOnTheAdapterValue) {
  std::shared_ptr<Adapter> plain = std::make_shared<PlainAdapter>();
  std::shared_ptr<Adapter> full = std::make_shared<FullAdapter>();

  EXPECT_EQ(dynamic_cast<CommandHandler*>(plain.get()), nullptr);
  EXPECT_EQ(dynamic_cast<SessionTerminator*>(plain.get()), nullptr);
  // A cast across to another base of the same object, resolved from the runtime type.
  auto* handler = dynamic_cast<CommandHandler*>(full.get());
  ASSERT_NE(handler, nullptr);
  EXPECT_NE(dynamic_cast<SessionTerminator*>(full.get()), nullptr);

  auto resp = handler->HandleCommand(Context::Background(),
                                     {.request_id = "q", .type = kCommandCapabilities});
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->request_id, "q");
}

TEST(AdapterTest, ExecuteReportsCancellationAsTheSentinel) {
  PlainAdapter adapter;
  CollectingSink sink;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  EXPECT_TRUE(adapter.Execute(ctx, {.run_id = "r1"}, sink).ok());
  cancel();
  Error err = adapter.Execute(ctx, {.run_id = "r2"}, sink);

  EXPECT_TRUE(err.Is(ErrRunCancelled()));
  // The finished run gives two events and the cancelled one stops after its start: 2 + 1 = 3.
  // Index 1 is therefore the complete event of r1.
  ASSERT_EQ(sink.events.size(), 3u);
  EXPECT_EQ(sink.events[1].type, kEventComplete);
}

}  // namespace
}  // namespace vumo::runtime
