/*
 * Assembles payloads in memory, builds registries from them and checks the keys, the order, the
 * error texts and the configured values. The tests pass a null logger and so also depend on the
 * builder's fallback for it. Lookup is used where an error text or the matching of type names
 * matters, Get where a missing key should simply give null. Casts to the concrete adapter classes
 * give access to the values that configuration set.
 */
#include "apps/node/internal/adapters/factory.h"

#include <gtest/gtest.h>

#include "apps/node/internal/adapters/mock/mock.h"
#include "apps/node/internal/adapters/ollama/ollama.h"
#include "apps/node/internal/adapters/vllm/vllm.h"

namespace vumo::adapters {
namespace {

// The returned entry belongs to the payload and lives only as long as it does. Callers use it to
// fill in the fields that differ from test to test.
vumo::AdapterConfig* addEntry(vumo::NodeConfigPayload& payload, const std::string& type,
                              const std::string& name, bool enabled = true) {
  vumo::AdapterConfig* entry = payload.add_adapters();
  entry->set_type(type);
  entry->set_name(name);
  entry->set_enabled(enabled);
  return entry;
}

// "<built>" matches no expected error, so a build that wrongly succeeds shows up as a readable
// mismatch.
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
  // A mock whose key equals another adapter's type name, which sets up the precedence check below.
  addEntry(payload, "mock", "cli");
  addEntry(payload, "Mock", "off", false);  // skipped before its type is looked at
  // Being disabled, this entry adds no adapter of type cli, and its empty name takes no key.
  addEntry(payload, "cli", "", false);

  Result<std::shared_ptr<Registry>> built = BuildFromPayload(&payload, nullptr);
  ASSERT_TRUE(built.ok()) << built.error().message();
  const Registry& reg = **built;

  // Of the five entries, three are enabled. The ASSERT also protects the indexing of All() below.
  ASSERT_EQ(reg.Size(), 3u);
  EXPECT_NE(dynamic_cast<mock::Mock*>(reg.Lookup("a")->get()), nullptr);
  EXPECT_EQ(reg.Lookup("a").value(), reg.All()[0]);
  // The key "cli" wins over the type name cli.
  EXPECT_EQ(reg.Lookup("cli").value(), reg.All()[2]);
  // No instance has the key "mock", so the name is tried as a type. It fits all three instances,
  // and the error lists their keys in payload order.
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
  // A profile has to be an object. This one is a string and is dropped without failing the build,
  // so it must not appear among the targets.
  profiles["not-an-object"].set_string_value("skipped");

  Result<std::shared_ptr<Registry>> built = BuildFromPayload(&payload, nullptr);
  ASSERT_TRUE(built.ok()) << built.error().message();
  // A CLI adapter offers its profile names as targets, so they show which configuration source was
  // used.
  auto targets = [&](const char* key) {
    AdapterPtr a = (*built)->Get(key);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(a->Name(), "cli");
    return a->Capabilities(Context::Background())->targets;
  };
  EXPECT_EQ(targets("typed"), (std::vector<std::string>{"claude"}));
  // Protobuf maps promise no order, so expecting a before b requires the adapter to list its
  // profiles sorted.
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
  };
  for (const Case& c : cases) {
    vumo::NodeConfigPayload payload;
    // A valid entry comes first, to show that one bad entry later fails the build even after an
    // adapter was made.
    addEntry(payload, "mock", "first");
    addEntry(payload, c.type, "x");
    EXPECT_EQ(buildError(payload), c.want);
  }
}

// Ollama and vLLM instances come from the typed message when the entry has one, else
// from its settings; malformed settings leave fields empty and never fail the build.
TEST(BuildFromPayloadTest, BuildsOllamaAndVllmTypedAndFromSettings) {
  vumo::NodeConfigPayload payload;
  auto* typed = addEntry(payload, "ollama", "o1");
  typed->mutable_ollama()->set_base_url("http://10.0.0.1:11434/");
  // The typed message wins over settings: the base_url set in settings below must not appear in
  // the result.
  typed->mutable_ollama()->set_context_size(8192);
  (*typed->mutable_settings()->mutable_fields())["base_url"].set_string_value("http://unused");
  auto* fromSettings = addEntry(payload, "ollama", "o2");
  (*fromSettings->mutable_settings()->mutable_fields())["base_url"].set_string_value("http://h:1");
  (*fromSettings->mutable_settings()->mutable_fields())["num_ctx"].set_number_value(4096.7);
  // Both values have the wrong kind, a string for a number and a number for a string. They count
  // as unset, so the table below expects the default local address and a context size of 0.
  auto* malformed = addEntry(payload, "ollama", "o3");
  (*malformed->mutable_settings()->mutable_fields())["context_size"].set_string_value("big");
  (*malformed->mutable_settings()->mutable_fields())["base_url"].set_number_value(1);
  // Has two trailing slashes, and the endpoint check below expects both to be removed.
  addEntry(payload, "vllm", "")->mutable_vllm()->set_endpoint("http://v:8000//");
  auto* vllmSettings = addEntry(payload, "vllm", "v2");
  (*vllmSettings->mutable_settings()->mutable_fields())["endpoint"].set_string_value("http://w");

  Result<std::shared_ptr<Registry>> built = BuildFromPayload(&payload, nullptr);
  ASSERT_TRUE(built.ok()) << built.error().message();
  const Registry& reg = **built;
  ASSERT_EQ(reg.Size(), 5u);

  // The first row loses the trailing slash of its configured address. In the second, num_ctx
  // supplies the context size, and 4096.7 is cut to 4096, not rounded up.
  const struct {
    std::string key, url;
    int64_t contextSize;
  } ollamas[] = {
      {"o1", "http://10.0.0.1:11434", 8192},
      {"o2", "http://h:1", 4096},
      {"o3", "http://127.0.0.1:11434", 0},
  };
  for (const auto& c : ollamas) {
    // A dynamic_cast of null gives null, so the ASSERT catches a missing key as well as an adapter
    // of another class. The registry keeps the adapter alive while the raw pointer is in use.
    auto* o = dynamic_cast<ollama::Ollama*>(reg.Get(c.key).get());
    ASSERT_NE(o, nullptr) << c.key;
    EXPECT_EQ(o->baseURL(), c.url) << c.key;
    EXPECT_EQ(o->contextSize(), c.contextSize) << c.key;
    EXPECT_EQ(o->instanceName(), c.key);
  }
  auto* v = dynamic_cast<vllm::Vllm*>(reg.Get("vllm").get());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->endpoint(), "http://v:8000");
  EXPECT_EQ(v->instanceName(), "vllm");  // an unnamed entry: the type's own name
  EXPECT_EQ(dynamic_cast<vllm::Vllm*>(reg.Get("v2").get())->endpoint(), "http://w");
}

}  // namespace
}  // namespace vumo::adapters
