/*
 * Checks the registry's name lookup, its order and its handling of failures with two fake
 * adapters. One has no lifecycle; the other also writes each start and stop to a journal that the
 * test owns and shares between several instances. Comparing the whole journal therefore checks the
 * order across adapters as well as which calls were left out. Errors to be returned are set on the
 * fakes before the registry is started or stopped.
 */
#include "apps/node/internal/adapters/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vumo::adapters {
namespace {

// The smallest complete adapter: it reports the given type as its name and succeeds without
// emitting an event. It does not implement LifecycleAdapter, so the registry's cast yields null
// for it.
class PlainAdapter : public runtime::Adapter {
 public:
  explicit PlainAdapter(std::string type) : type_(std::move(type)) {}
  Result<runtime::Capabilities> Capabilities(const Context&) override {
    return runtime::Capabilities{.adapter_name = type_};
  }
  Error Execute(const Context&, const runtime::ExecutionSpec&, runtime::EventSink&) override {
    return {};
  }
  std::string Name() const override { return type_; }

 private:
  std::string type_;
};

// Writes "start <id>" and "stop <id>" to a shared journal; fails when told to.
class LifecycleRecorder : public PlainAdapter, public LifecycleAdapter {
 public:
  // The journal is borrowed and must outlive the recorder. The adapter name is "cli" for every
  // recorder, so only `id` tells them apart in the journal.
  LifecycleRecorder(std::string id, std::vector<std::string>* journal)
      : PlainAdapter("cli"), id_(std::move(id)), journal_(journal) {}
  Error Start(const Context& ctx) override {
    // The suffix records whether the context had already ended at the time of the call, which lets
    // a test see which context was passed.
    journal_->push_back("start " + id_ + (ctx.Done() ? " (ended ctx)" : ""));
    return start_err;
  }
  Error Stop(const Context& ctx) override {
    journal_->push_back("stop " + id_ + (ctx.Done() ? " (ended ctx)" : ""));
    return stop_err;
  }
  // Left at their defaults these mean success; a test assigns one to make that call fail.
  Error start_err;
  Error stop_err;

 private:
  std::string id_;
  std::vector<std::string>* journal_;
};

// Two instances share the type "ollama", while "mock" has a single instance under a key that
// differs from its type. That covers the ambiguous and the unique type name in one registry.
TEST(RegistryTest, LookupByKeyThenByTheOnlyInstanceOfAType) {
  Registry reg;
  auto a = std::make_shared<PlainAdapter>("ollama");
  auto b = std::make_shared<PlainAdapter>("ollama");
  auto mock_as_cli = std::make_shared<PlainAdapter>("mock");
  auto vllm = std::make_shared<PlainAdapter>("vllm");
  reg.RegisterKeyed("a", "ollama", a);
  reg.RegisterKeyed("b", "ollama", b);
  reg.RegisterKeyed("cli", "mock", mock_as_cli);
  reg.RegisterKeyed("", "vllm", vllm);

  EXPECT_EQ(reg.Lookup("a").value(), a);
  EXPECT_EQ(reg.Lookup("vllm").value(), vllm);  // empty key stands for the type name
  // The key wins over a type name.
  EXPECT_EQ(reg.Lookup("cli").value(), mock_as_cli);
  EXPECT_EQ(reg.Lookup("mock").value(), mock_as_cli);

  Result<AdapterPtr> ambiguous = reg.Lookup("ollama");
  ASSERT_FALSE(ambiguous.ok());
  EXPECT_EQ(ambiguous.error().message(),
            "adapter \"ollama\" is ambiguous: matches instance keys [a b]; use an instance key");
  Result<AdapterPtr> missing = reg.Lookup("nope\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "adapter \"nope\\n\" not found");
  // The adapter registered with an empty key is stored under "vllm", so the empty string matches
  // neither a key nor a type name.
  EXPECT_FALSE(reg.Lookup("").ok());

  // Get takes exact keys only.
  EXPECT_EQ(reg.Get("b"), b);
  EXPECT_EQ(reg.Get("ollama"), nullptr);
  EXPECT_EQ(reg.MustGet("mock"), mock_as_cli);
  try {
    // MustGet drops the detail of the failed Lookup: an ambiguous name gives the same "not
    // registered" text as an unknown one.
    reg.MustGet("ollama");
    ADD_FAILURE() << "MustGet of an ambiguous name returned";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "adapter \"ollama\" not registered");
  }
}

TEST(RegistryTest, ReplacingAKeyKeepsItsPlace) {
  Registry reg;
  auto first = std::make_shared<PlainAdapter>("mock");
  auto second = std::make_shared<PlainAdapter>("vllm");
  auto replacement = std::make_shared<PlainAdapter>("ollama");
  reg.Register(first);
  reg.Register(second);
  reg.RegisterKeyed("mock", "ollama", replacement);

  // The replacement comes first although it was registered last, since it took over the place of
  // "mock".
  EXPECT_EQ(reg.All(), (std::vector<AdapterPtr>{replacement, second}));
  EXPECT_EQ(reg.Size(), 2u);
  // The replaced entry's type name goes with it.
  EXPECT_EQ(reg.Lookup("ollama").value(), replacement);
  // Matches the key alone, as the entry's type name is now "ollama".
  EXPECT_EQ(reg.Lookup("mock").value(), replacement);  // by key
  EXPECT_THROW(reg.Register(nullptr), std::invalid_argument);
}

TEST(RegistryTest, StartFailureStopsThoseStartedNewestFirstAndStartsNoMore) {
  std::vector<std::string> journal;
  auto one = std::make_shared<LifecycleRecorder>("one", &journal);
  auto two = std::make_shared<LifecycleRecorder>("two", &journal);
  auto three = std::make_shared<LifecycleRecorder>("three", &journal);
  auto zero = std::make_shared<LifecycleRecorder>("zero", &journal);
  zero->stop_err = Error::New("undo failure is ignored");
  Registry reg;
  reg.RegisterKeyed("k0", "cli", zero);
  reg.RegisterKeyed("k1", "cli", one);
  // Sits between k1 and k2 to show that the walk steps over an adapter without a lifecycle instead
  // of ending there.
  reg.Register(std::make_shared<PlainAdapter>("mock"));  // no lifecycle
  reg.RegisterKeyed("k2", "cli", two);
  reg.RegisterKeyed("k3", "cli", three);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The text and the cause differ on purpose: the checks below need the message to end in "boom"
  // and the wrapped error still to match ErrCanceled.
  two->start_err = Error::WithCause("boom", ErrCanceled());
  // The undo must not inherit an ended start context.
  cancel();

  Error err = reg.Start(ctx);

  EXPECT_EQ(err.message(), "adapter \"k2\" start: boom");
  EXPECT_TRUE(err.Is(ErrCanceled()));
  // Neither "stop two" nor "start three" appears, because k2 failed and k3 was never reached. The
  // stops lack the suffix, which proves they got a live context, and "stop zero" is there although
  // its error is dropped.
  EXPECT_EQ(journal, (std::vector<std::string>{"start zero (ended ctx)", "start one (ended ctx)",
                                               "start two (ended ctx)", "stop one", "stop zero"}));
}

TEST(RegistryTest, StopWalksBackwardsPastFailuresAndReportsTheFirst) {
  std::vector<std::string> journal;
  auto one = std::make_shared<LifecycleRecorder>("one", &journal);
  auto two = std::make_shared<LifecycleRecorder>("two", &journal);
  auto three = std::make_shared<LifecycleRecorder>("three", &journal);
  // Stopping starts from the newest, so the error of `three` is met before that of `one` and is
  // the one returned.
  three->stop_err = Error::New("first");
  one->stop_err = Error::New("second");
  Registry reg;
  reg.RegisterKeyed("one", "cli", one);
  reg.RegisterKeyed("two", "cli", two);
  reg.RegisterKeyed("three", "cli", three);

  ASSERT_TRUE(reg.Start(Context::Background()).ok());
  Error err = reg.Stop(Context::Background());

  EXPECT_EQ(err.message(), "adapter \"three\" stop: first");
  EXPECT_EQ(journal, (std::vector<std::string>{"start one", "start two", "start three",
                                               "stop three", "stop two", "stop one"}));
  // With nothing registered both walks are empty and return success.
  EXPECT_TRUE(Registry().Start(Context::Background()).ok());
  EXPECT_TRUE(Registry().Stop(Context::Background()).ok());
}

}  // namespace
}  // namespace vumo::adapters
