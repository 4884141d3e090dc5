/*
 * Checks how adapter records are filled from typed messages and from loosely typed settings. The
 * first two tests cover whole profiles on each route, the tables after them cover number
 * conversion and the selection of profiles, and the last two cover the choice between sources and
 * the context size fallback. Some tests hand JSON directly to the converters; others go through an
 * entry, where settings pass through a Struct first.
 */
#include "packages/config/adapter_conf.h"

#include <gtest/gtest.h>

#include <limits>

#include "packages/base/dynamic.h"

namespace vumo::config {
namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

// An adapter entry whose untyped settings are `settings` (sent as a Struct, so every
// number arrives as a double).
vumo::AdapterConfig entryWithSettings(const std::string& type, const json& settings) {
  // The type and enabled fields make the entry look real, but the converters do not read them.
  // Only the typed message and the settings steer the result.
  vumo::AdapterConfig entry;
  entry.set_type(type);
  entry.set_enabled(true);
  *entry.mutable_settings() = JsonToStruct(settings);
  return entry;
}

TEST(AdapterConfTest, TypedProfileMapsFieldByField) {
  vumo::CLIAdapterConfig cli;
  vumo::CLIProfileConfig& full = (*cli.mutable_profiles())["claude"];
  full.set_command("claude");
  full.add_args("-p");
  full.add_env("A=1");
  full.set_persistent(true);
  full.set_terminal(true);
  // The largest 32-bit value and, below, a negative one show that the typed route copies numbers
  // without clamping them.
  full.set_response_idle_timeout_ms(2147483647);
  full.set_startup_idle_timeout_ms(-5);
  full.set_output_format("stream-json");
  full.mutable_completion_marker()->set_regex("^done$");
  full.set_mode("persistent-lazy");
  full.add_resume_args("--resume");
  (*cli.mutable_profiles())["bare"].set_command("codex");

  CLIConf conf = CLIConfFromProto(cli);

  EXPECT_TRUE(conf.Enabled);
  ASSERT_EQ(conf.Profiles.size(), 2u);
  const CLIProfileConf& p = conf.Profiles.at("claude");
  EXPECT_EQ(p.Command, "claude");
  EXPECT_EQ(p.Args, Strings{"-p"});
  EXPECT_EQ(p.Env, Strings{"A=1"});
  EXPECT_TRUE(p.Persistent);
  EXPECT_TRUE(p.Terminal);
  EXPECT_EQ(p.ResponseIdleTimeoutMS, 2147483647);
  EXPECT_EQ(p.StartupIdleTimeoutMS, -5);
  EXPECT_EQ(p.OutputFormat, "stream-json");
  EXPECT_EQ(p.CompletionMarker.Line, "");
  EXPECT_EQ(p.CompletionMarker.Regex, "^done$");
  EXPECT_FALSE(p.CompletionMarker.Empty());
  EXPECT_EQ(p.Mode, "persistent-lazy");
  EXPECT_EQ(p.ResumeArgs, Strings{"--resume"});
  // Empty typed lists cannot be told from missing ones: they read as absent.
  const CLIProfileConf& bare = conf.Profiles.at("bare");
  EXPECT_FALSE(bare.Args.has_value());
  EXPECT_FALSE(bare.Env.has_value());
  EXPECT_FALSE(bare.ResumeArgs.has_value());
  EXPECT_TRUE(bare.CompletionMarker.Empty());
}

TEST(AdapterConfTest, SettingsProfileReadsEachKeyOfTheRightKindOnly) {
  // Each key has a usable value except for parts that must be dropped one by one: the 3 and the
  // null inside args, and the numeric regex inside an otherwise valid marker.
  json good = {{"command", "opencode"},
               {"args", {"run", 3, "--x", nullptr}},
               {"env", json::array()},
               {"persistent", true},
               {"terminal", true},
               {"response_idle_timeout_ms", 2500.9},
               {"startup_idle_timeout_ms", -1.7},
               {"output_format", "codex-json"},
               {"completion_marker", {{"line", "END"}, {"regex", 5}}},
               {"mode", "opencode-sse"}};
  CLIProfileConf p = CLIProfileFromSettings(good);
  EXPECT_EQ(p.Command, "opencode");
  // Comparing an optional with a list fails when the optional is empty, so this checks presence as
  // well as contents.
  EXPECT_EQ(p.Args, (Strings{"run", "--x"}));
  ASSERT_TRUE(p.Env.has_value());  // present and empty
  EXPECT_TRUE(p.Env->empty());
  EXPECT_FALSE(p.ResumeArgs.has_value());  // missing
  EXPECT_TRUE(p.Persistent);
  EXPECT_TRUE(p.Terminal);
  // Truncation goes toward zero on both sides: 2500.9 becomes 2500 here and -1.7 becomes -1 below,
  // where rounding down would give -2.
  EXPECT_EQ(p.ResponseIdleTimeoutMS, 2500);
  EXPECT_EQ(p.StartupIdleTimeoutMS, -1);
  EXPECT_EQ(p.OutputFormat, "codex-json");
  EXPECT_EQ(p.CompletionMarker.Line, "END");
  EXPECT_EQ(p.CompletionMarker.Regex, "");
  EXPECT_EQ(p.Mode, "opencode-sse");

  // Every key is present with a wrong kind, and nothing is coerced: the text "true" and the number
  // 1 are not booleans, and the text "2500" is not a number. The braces after env build an object,
  // since they hold a pair that starts with a string, so env reads as absent.
  json wrong = {{"command", 1},
                {"args", "run"},
                {"env", {{"A", "1"}}},
                {"persistent", "true"},
                {"terminal", 1},
                {"response_idle_timeout_ms", "2500"},
                {"startup_idle_timeout_ms", true},
                {"output_format", json::array({"x"})},
                {"completion_marker", "END"},
                {"mode", nullptr},
                {"resume_args", 7}};
  CLIProfileConf zero = CLIProfileFromSettings(wrong);
  EXPECT_EQ(zero.Command, "");
  EXPECT_FALSE(zero.Args.has_value());
  EXPECT_FALSE(zero.Env.has_value());
  EXPECT_FALSE(zero.ResumeArgs.has_value());
  EXPECT_FALSE(zero.Persistent);
  EXPECT_FALSE(zero.Terminal);
  EXPECT_EQ(zero.ResponseIdleTimeoutMS, 0);
  EXPECT_EQ(zero.StartupIdleTimeoutMS, 0);
  EXPECT_EQ(zero.OutputFormat, "");
  EXPECT_TRUE(zero.CompletionMarker.Empty());
  EXPECT_EQ(zero.Mode, "");
}

TEST(AdapterConfTest, MillisecondSettingsTruncateTowardZeroAndSaturate) {
  // The values go straight into JSON, not through a Struct, so integers keep their own kinds. That
  // reaches all three branches of the conversion: 7 as signed, the uint64 maximum as unsigned and
  // 2500.9 as floating point.
  struct Case {
    json value;
    int64_t want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {2500.9, 2500},
      {-2500.9, -2500},
      {0.999, 0},
      {7, 7},
      {"2500", 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
      {nan, 0},
      {json(std::numeric_limits<uint64_t>::max()), std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    CLIProfileConf p = CLIProfileFromSettings({{"response_idle_timeout_ms", c.value}});
    // The dumped value names the failing row, as the cases carry no name.
    EXPECT_EQ(p.ResponseIdleTimeoutMS, c.want) << c.value.dump();
  }
}

TEST(AdapterConfTest, SettingsProfileTable) {
  // The profiles column lists the names expected to survive. In the third row two bare strings in
  // braces build an array, not an object, so no profile results.
  struct Case {
    const char* name;
    json settings;
    Strings profiles;
  };
  const std::vector<Case> cases = {
      {"absent settings", nullptr, {}},
      {"no profiles", {{"other", 1}}, {}},
      {"profiles not an object", {{"profiles", {"a", "b"}}}, {}},
      {"non-object members skipped",
       {{"profiles", {{"a", {{"command", "x"}}}, {"b", "x"}, {"c", json::object()}}}},
       {"a", "c"}},
  };
  for (const Case& c : cases) {
    CLIConf conf = CLIConfFromSettings(c.settings);
    EXPECT_TRUE(conf.Enabled) << c.name;
    // The names come out of a std::map in sorted order, so the expected lists must be sorted too.
    Strings names;
    for (const auto& [name, profile] : conf.Profiles) names.push_back(name);
    EXPECT_EQ(names, c.profiles) << c.name;
  }
}

TEST(AdapterConfTest, EntryPrefersTheTypedMessageOverSettings) {
  vumo::AdapterConfig cli = entryWithSettings(
      "cli", {{"profiles", {{"from-settings", {{"response_idle_timeout_ms", 2500.9}}}}}});
  // With no typed message set yet, the settings are used. The 2500.9 has passed through the Struct
  // and is still truncated to 2500.
  CLIConf untyped = CLIConfFromEntry(cli);
  ASSERT_EQ(untyped.Profiles.count("from-settings"), 1u);
  EXPECT_EQ(untyped.Profiles.at("from-settings").ResponseIdleTimeoutMS, 2500);

  (*cli.mutable_cli()->mutable_profiles())["typed"].set_command("claude");
  CLIConf typed = CLIConfFromEntry(cli);
  // The same entry still carries its settings, so a size of 1 proves that the typed message
  // replaces them and that "from-settings" is not merged in.
  ASSERT_EQ(typed.Profiles.size(), 1u);
  EXPECT_EQ(typed.Profiles.at("typed").Command, "claude");

  // A typed message of another kind does not count as the CLI's.
  vumo::AdapterConfig other = entryWithSettings("cli", {{"profiles", {{"s", json::object()}}}});
  // Filling the ollama message leaves has_cli() false, so the profile "s" from the settings must
  // still appear.
  other.mutable_ollama()->set_base_url("http://x");
  EXPECT_EQ(CLIConfFromEntry(other).Profiles.count("s"), 1u);

  vumo::AdapterConfig ollama = entryWithSettings("ollama", {{"base_url", "http://settings"}});
  ollama.mutable_ollama()->set_base_url("http://typed");
  ollama.mutable_ollama()->set_context_size(4096);
  OllamaConf o = OllamaConfFromEntry(ollama);
  EXPECT_TRUE(o.Enabled);
  EXPECT_EQ(o.BaseURL, "http://typed");
  EXPECT_EQ(o.ContextSize, 4096);

  vumo::AdapterConfig vllm = entryWithSettings("vllm", {{"endpoint", "http://settings"}});
  // One entry is read before and after its typed message is set, so the change of endpoint can
  // only come from that message.
  EXPECT_EQ(VllmConfFromEntry(vllm).Endpoint, "http://settings");
  vllm.mutable_vllm()->set_endpoint("http://typed");
  EXPECT_EQ(VllmConfFromEntry(vllm).Endpoint, "http://typed");
  EXPECT_TRUE(VllmConfFromEntry(vllm).Enabled);
}

TEST(AdapterConfTest, OllamaSettings) {
  // The rows walk through the fallback: a numeric context_size beats num_ctx, the text "4096" is
  // passed over for 2048.5, which truncates to 2048, and when neither is a number the size is 0.
  struct Case {
    json settings;
    std::string base_url;
    int64_t context_size;
  };
  const std::vector<Case> cases = {
      {nullptr, "", 0},
      {{{"base_url", "http://h:11434"}, {"context_size", 8192.7}}, "http://h:11434", 8192},
      {{{"context_size", 4096}, {"num_ctx", 2048}}, "", 4096},
      {{{"context_size", "4096"}, {"num_ctx", 2048.5}}, "", 2048},
      {{{"num_ctx", "2048"}, {"base_url", 11434}}, "", 0},
  };
  for (const Case& c : cases) {
    OllamaConf conf = OllamaConfFromSettings(c.settings);
    EXPECT_TRUE(conf.Enabled);
    EXPECT_EQ(conf.BaseURL, c.base_url) << c.settings.dump();
    EXPECT_EQ(conf.ContextSize, c.context_size) << c.settings.dump();
  }
  // An entry with neither typed message nor settings takes the null settings path and must not
  // fail.
  vumo::AdapterConfig no_settings;
  EXPECT_EQ(OllamaConfFromEntry(no_settings).ContextSize, 0);
  EXPECT_EQ(VllmConfFromSettings({{"endpoint", 1}}).Endpoint, "");
}

}  // namespace
}  // namespace vumo::config
