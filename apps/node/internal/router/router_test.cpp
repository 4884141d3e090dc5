/*
 * Checks the router against a real registry filled with three mock adapters, telling them apart by
 * pointer. The fixture also captures the debug log, so the tests can see both that a successful
 * resolve is logged and that a failed one is not.
 */
#include "apps/node/internal/router/router.h"

#include <gtest/gtest.h>

#include <string>

#include "apps/node/internal/adapters/mock/mock.h"

namespace vumo::router {
namespace {

using adapters::Registry;

// The log writer keeps a pointer to this object, so a fixture must stay where it was built and not
// be copied or moved.
struct Fixture {
  Fixture() {
    // Two instances of type "mock" make that name ambiguous, while "m1" and "m2" still resolve.
    // The instance below has an empty key and is reached by its type "echo".
    registry->RegisterKeyed("m1", "mock", first);
    registry->RegisterKeyed("m2", "mock", second);
    registry->RegisterKeyed("", "echo", only);
    observability::Logger::Options opts;
    // The router reports a resolved spec at debug level, so the logger has to let that level
    // through.
    opts.level = observability::Level::kDebug;
    opts.writer = [this](std::string_view entry) { log += entry; };
    router = NewRouter(registry, std::make_shared<observability::Logger>(opts));
  }
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<runtime::Adapter> first = std::make_shared<adapters::mock::Mock>(nullptr);
  std::shared_ptr<runtime::Adapter> second = std::make_shared<adapters::mock::Mock>(nullptr);
  std::shared_ptr<runtime::Adapter> only = std::make_shared<adapters::mock::Mock>(nullptr);
  std::string log;
  std::shared_ptr<runtime::Router> router;
};

TEST(RouterTest, ResolveCopiesTheRequestAndKeepsTheNameAsGiven) {
  Fixture f;
  runtime::RunRequest req{.run_id = "r1",
                          .adapter = "echo",
                          .target = "mock-echo",
                          .session_id = "",
                          .session_mode = runtime::kSessionModeRequireExisting,
                          .background = true,
                          .workspace = "/w",
                          .policy = runtime::ValueMap{{"p", 1.0}},
                          .input = runtime::ValueMap{{"prompt", "hi"}},
                          .timeout_sec = 9,
                          .metadata = {{"k", "v"}}};

  Result<runtime::ResolvedRun> run = f.router->ResolveAdapter(Context::Background(), req);

  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->adapter, f.only);
  const runtime::ExecutionSpec& s = run->spec;
  EXPECT_EQ(s.run_id, "r1");
  EXPECT_EQ(s.adapter, "echo");
  EXPECT_EQ(s.target, "mock-echo");
  // An empty session id stays empty here; the router puts no default in its place.
  EXPECT_EQ(s.session_id, "");
  EXPECT_EQ(s.session_mode, runtime::kSessionModeRequireExisting);
  EXPECT_TRUE(s.background);
  EXPECT_EQ(s.workspace, "/w");
  EXPECT_EQ(s.policy, req.policy);
  EXPECT_EQ(s.input, req.input);
  EXPECT_EQ(s.timeout_sec, 9);
  EXPECT_EQ(s.metadata, req.metadata);

  // Parsing succeeds only if the log holds exactly one JSON entry, so this also shows that
  // ResolveAdapter, which goes through Resolve, logs the run once.
  auto line = nlohmann::json::parse(f.log);
  EXPECT_EQ(line["level"], "debug");
  EXPECT_EQ(line["msg"], "resolved execution spec");
  EXPECT_EQ(line["run_id"], "r1");
  EXPECT_EQ(line["adapter"], "echo");
  EXPECT_EQ(line["target"], "mock-echo");
}

TEST(RouterTest, NamesThatDoNotResolve) {
  Fixture f;
  struct Case {
    std::string adapter;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "router: adapter is required"},
      {"nope", "router: adapter \"nope\" not found"},
      {"mock",
       "router: adapter \"mock\" is ambiguous: matches instance keys [m1 m2]; use an instance "
       "key"},
  };
  // Both entry points must give the same text, which also guards against ResolveAdapter adding a
  // second "router: " to an error from Resolve.
  for (const Case& c : cases) {
    runtime::RunRequest req{.run_id = "r", .adapter = c.adapter};
    Result<runtime::ExecutionSpec> spec = f.router->Resolve(Context::Background(), req);
    ASSERT_FALSE(spec.ok());
    EXPECT_EQ(spec.error().message(), c.want);
    Result<runtime::ResolvedRun> run = f.router->ResolveAdapter(Context::Background(), req);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().message(), c.want);
  }
  // Resolve returns on these names before it reaches its log call.
  EXPECT_EQ(f.log, "");
}

TEST(RouterTest, GetAndLookupGoThroughTheRegistryLookup) {
  Fixture f;
  EXPECT_EQ(f.router->GetAdapter("m2"), f.second);
  EXPECT_EQ(f.router->GetAdapter("echo"), f.only);
  // Ambiguous rather than unknown, yet GetAdapter gives null for it all the same.
  EXPECT_EQ(f.router->GetAdapter("mock"), nullptr);
  EXPECT_EQ(f.router->LookupAdapter("m1").value(), f.first);
  // Without the "router: " that Resolve adds, since LookupAdapter hands on the registry's error
  // unchanged.
  EXPECT_EQ(f.router->LookupAdapter("x").error().message(), "adapter \"x\" not found");
}

}  // namespace
}  // namespace vumo::router
