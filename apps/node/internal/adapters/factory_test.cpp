#include "apps/node/internal/adapters/factory.h"

#include <gtest/gtest.h>

#include "apps/node/internal/adapters/mock/mock.h"

namespace vumo::adapters {
namespace {

vumo::AdapterConfig* addEntry(vumo::NodeConfigPayload& payload, const std::string& type,
                              const std::string& name, bool enabled = true) {
  vumo::AdapterConfig* entry = payload.add_adapters();
  entry->set_type(type);
  entry->set_name(name);
  entry->set_enabled(enabled);
  return entry;
}

std::string buildError(const vumo::NodeConfigPayload& payload) {
  Result<std::shared_ptr<Registry>> reg = BuildFromPayload(&payload, nullptr);
  return reg.ok() ? "<built>" : reg.error().message();
}

TEST(BuildFromPayloadTest, NoPayloadOrNoAdaptersGivesAnEmptyRegistry) {
  Result<std::shared_ptr<Registry>> none = BuildFromPayload(nullptr, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Size(), 0u);

  vumo::NodeConfigPayload empty;
  Result<std::shared_ptr<Registry>> reg = BuildFromPayload(&empty, nullptr);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ((*reg)->Size(), 0u);
}

TEST(BuildFromPayloadTest, EntriesAreKeyedByNameOrType) {
  vumo::NodeConfigPayload payload;
  addEntry(payload, "mock", "a")->set_target("ignored");
  addEntry(payload, "mock", "b");
  addEntry(payload, "mock", "cli");
  addEntry(payload, "Mock", "off", false);  // skipped before its type is looked at
  addEntry(payload, "cli", "", false);

  Result<std::shared_ptr<Registry>> built = BuildFromPayload(&payload, nullptr);
  ASSERT_TRUE(built.ok()) << built.error().message();
  const Registry& reg = **built;

  ASSERT_EQ(reg.Size(), 3u);
  EXPECT_NE(dynamic_cast<mock::Mock*>(reg.Lookup("a")->get()), nullptr);
  EXPECT_EQ(reg.Lookup("a").value(), reg.All()[0]);
  // The key "cli" wins over the type name cli.
  EXPECT_EQ(reg.Lookup("cli").value(), reg.All()[2]);
  EXPECT_EQ(reg.Lookup("mock").error().message(),
            "adapter \"mock\" is ambiguous: matches instance keys [a b cli]; use an instance key");
  EXPECT_EQ(reg.Get("off"), nullptr);
}

TEST(BuildFromPayloadTest, AnUnnamedEntryIsKeyedByItsType) {
  vumo::NodeConfigPayload payload;
  addEntry(payload, "mock", "");
  Result<std::shared_ptr<Registry>> built = BuildFromPayload(&payload, nullptr);
  ASSERT_TRUE(built.ok());
  EXPECT_NE((*built)->Get("mock"), nullptr);
}

TEST(BuildFromPayloadTest, CLIEntriesBuildFromTheTypedConfigOrFromSettings) {
  vumo::NodeConfigPayload payload;
  vumo::AdapterConfig* typed = addEntry(payload, "cli", "typed");
  (*typed->mutable_cli()->mutable_profiles())["claude"].set_command("claude");
  // With a typed config present the settings are not read.
  (*typed->mutable_settings()->mutable_fields())["profiles"].mutable_struct_value();
  vumo::AdapterConfig* untyped = addEntry(payload, "cli", "untyped");
  auto& profiles = *(*untyped->mutable_settings()->mutable_fields())["profiles"]
                        .mutable_struct_value()
                        ->mutable_fields();
  (*profiles["b"].mutable_struct_value()->mutable_fields())["command"].set_string_value("x");
  (*profiles["a"].mutable_struct_value()->mutable_fields())["command"].set_string_value("y");
  profiles["not-an-object"].set_string_value("skipped");

  Result<std::shared_ptr<Registry>> built = BuildFromPayload(&payload, nullptr);
  ASSERT_TRUE(built.ok()) << built.error().message();
  auto targets = [&](const char* key) {
    AdapterPtr a = (*built)->Get(key);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a->Name(), "cli");
    return a->Capabilities(Context::Background())->targets;
  };
  EXPECT_EQ(targets("typed"), (std::vector<std::string>{"claude"}));
  EXPECT_EQ(targets("untyped"), (std::vector<std::string>{"a", "b"}));
}

TEST(BuildFromPayloadTest, TypesThatCannotBeBuiltFailTheWholeBuild) {
  struct Case {
    std::string type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Mock", "adapters: unknown adapter type \"Mock\""},
      {"", "adapters: unknown adapter type \"\""},
      {"ollama", "adapters: adapter type \"ollama\" is not available in this build"},
      {"vllm", "adapters: adapter type \"vllm\" is not available in this build"},
  };
  for (const Case& c : cases) {
    vumo::NodeConfigPayload payload;
    addEntry(payload, "mock", "first");
    addEntry(payload, c.type, "x");
    EXPECT_EQ(buildError(payload), c.want);
  }
}

TEST(BuildFromPayloadTest, MalformedSettingsDoNotFailTheBuildBeforeTheType) {
  // The configuration of a known type is read even when its adapter is missing, and
  // malformed settings never fail: only the availability of the type does.
  vumo::NodeConfigPayload payload;
  vumo::AdapterConfig* entry = addEntry(payload, "ollama", "o");
  (*entry->mutable_settings()->mutable_fields())["context_size"].set_string_value("big");
  (*entry->mutable_settings()->mutable_fields())["base_url"].set_number_value(1);
  EXPECT_EQ(buildError(payload),
            "adapters: adapter type \"ollama\" is not available in this build");
}

}  // namespace
}  // namespace vumo::adapters
