/*
 * Drives the configuration loader and its masked printer from the outside: text goes in, and field
 * values or error messages come out. Most tests pass a YAML or JSON fragment to the fixture's
 * LoadText, which writes it into the test's own temporary directory and runs Load on that path, so
 * the extension check, reading, parsing and conversion are exercised together. Failures are mostly
 * compared as complete messages, which makes the wording part of what is tested. The round-trip
 * tests feed ToMaskedYaml's output back through Load, so a change to how either one writes or
 * reads a value has to be matched in the other.
 */
#include "packages/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "packages/config/app_spec.h"

namespace vumo::config {
namespace {

namespace fs = std::filesystem;

// Owns one temporary directory for the length of a test. GoogleTest builds a new fixture object
// for each test, so files written by one test are not seen by another.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs a template ending in six X characters and replaces them in place, hence a
    // writable string handed over through data().
    std::string tmpl = (fs::temp_directory_path() / "vumo-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set only once the directory exists. If the assertion above fails, the test body is skipped
    // but TearDown still runs, and it must not be given the unexpanded template as a path.
    dir_ = tmpl;
  }
  // Recursive, because a test may create subdirectories of its own, as FileProblemsFailWithOneLine
  // does.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `content` to a file named `name` in the test's directory; returns its path.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    // Binary mode keeps the bytes exactly as given, which matters for the control-byte case among
    // the malformed files. The stream is a temporary, so it is flushed and closed at the end of
    // this statement, before Load opens the file.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The name matters for its extension, which selects the syntax. Calls that reuse a name
  // overwrite the earlier file, so a loop over cases needs no cleanup between rounds.
  Result<NodeConfig> LoadText(const std::string& content, const std::string& name = "node.yaml") {
    return Load(Write(name, content));
  }

  fs::path dir_;
};

// Spells the defaults out as literals instead of using the kDefault constants, so changing a
// constant fails here and has to be deliberate. The token is left to the caller because it differs
// between the files checked.
void ExpectDefaultsApartFromToken(const NodeConfig& cfg) {
  EXPECT_EQ(cfg.Transport.EdgeAddr, "localhost:9090");
  EXPECT_EQ(cfg.Logging.Level, "info");
  EXPECT_FALSE(cfg.Logging.Pretty);
  EXPECT_EQ(cfg.Logging.Path, "");
  EXPECT_EQ(cfg.Metrics.Port, 9091);
  EXPECT_FALSE(cfg.Transport.Reconnect.Enabled);
  EXPECT_EQ(cfg.Transport.Reconnect.InitialBackoff, std::chrono::seconds(1));
  EXPECT_EQ(cfg.Transport.Reconnect.MaxBackoff, std::chrono::seconds(30));
  // Comparing the whole map also catches an adapter type that was added or lost, not just a
  // changed number.
  EXPECT_EQ(AdapterLimits(cfg.Adapters),
            (std::map<std::string, int64_t>{{"cli", 4}, {"mock", 16}, {"ollama", 4}, {"vllm", 8}}));
}

TEST_F(LoadTest, TokenOnlyFileTakesDefaults) {
  auto cfg = LoadText("transport:\n  token: abc\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Transport.Token, "abc");
  ExpectDefaultsApartFromToken(*cfg);

  // Each of these parses to nothing or to a section without a value, which counts as left out and
  // not as an error. A section holding a scalar, such as `transport: 5`, is refused in
  // MalformedFilesFailCleanly.
  for (const char* empty : {"", "# only a comment\n", "---\n", "transport:\n"}) {
    auto e = LoadText(empty);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_EQ(e->Transport.Token, "");
    ExpectDefaultsApartFromToken(*e);
  }
}

TEST_F(LoadTest, KeysMatchWithoutCaseAndUnknownKeysAreIgnored) {
  // Unknown keys appear at two depths: `extra` with a list value inside a known section, and `cli`
  // directly under `adapters`, where the known key is `max_concurrency`. Neither the key nor the
  // type of its value may cause a failure.
  auto cfg = LoadText(
      "Transport:\n  EDGE_ADDR: edge.example:7000\n  Token: s3cret\n  extra: [1, 2]\n"
      "LOGGING:\n  Level: debug\n  PRETTY: true\n  path: /var/log/vumo.log\n"
      "Metrics:\n  Port: 9200\n"
      "adapters: {cli: {}}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Transport.EdgeAddr, "edge.example:7000");
  EXPECT_EQ(cfg->Transport.Token, "s3cret");
  EXPECT_EQ(cfg->Logging.Level, "debug");
  EXPECT_TRUE(cfg->Logging.Pretty);
  EXPECT_EQ(cfg->Logging.Path, "/var/log/vumo.log");
  EXPECT_EQ(cfg->Metrics.Port, 9200);
}

TEST_F(LoadTest, PortConvertsLoosely) {
  struct Case {
    std::string value;
    int want;
  };
  // Hexadecimal and underscore-separated digits are accepted: 0x1F90 is 4096 + 3840 + 144 = 8080.
  // A fraction passes when it is whole, as 9097.0 does. A quoted empty string is a value and
  // converts to 0, while a null counts as a missing key and takes the default 9091.
  const Case cases[] = {
      {"8080", 8080},   {"\"9095\"", 9095}, {"'9096'", 9096}, {"0x1F90", 8080}, {"9_091", 9091},
      {"9097.0", 9097}, {"\"\"", 0},        {"", 9091},       {"~", 9091},      {"true", 1},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText("metrics:\n  port: " + c.value + "\n");
    ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Metrics.Port, c.want) << c.value;
  }
}

TEST_F(LoadTest, PortThatIsNoNumberFailsNamingTheKey) {
  struct Case {
    std::string value;
    std::string want;
  };
  // Two kinds of failure with different wording: a scalar that does not convert is quoted back,
  // while a list or map is reported by its kind. `yes` is refused here although it is a valid flag
  // and `true` converts to 1. 99999999999 is a well-formed number but exceeds 2147483647, the most
  // a 32-bit int holds.
  const Case cases[] = {
      {"abc", R"(decode config: cannot parse 'metrics.port' as int: "abc" is not a number)"},
      {"\"9091.5\"",
       R"(decode config: cannot parse 'metrics.port' as int: "9091.5" is not a number)"},
      {"yes", R"(decode config: cannot parse 'metrics.port' as int: "yes" is not a number)"},
      {"99999999999",
       R"(decode config: cannot parse 'metrics.port' as int: "99999999999" is out of range)"},
      {"[1, 2]", "decode config: 'metrics.port' expected a number, got a list"},
      {"{a: 1}", "decode config: 'metrics.port' expected a number, got a map"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText("metrics:\n  port: " + c.value + "\n");
    ASSERT_FALSE(cfg.ok()) << c.value;
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

TEST_F(LoadTest, FlagsAndStringsConvertLoosely) {
  struct Case {
    std::string value;
    bool want;
  };
  // Numbers count as true when they are not zero, so 2 is true as well as 1, and quoting a value
  // does not change its reading.
  const Case cases[] = {
      {"true", true}, {"\"true\"", true}, {"1", true},    {"\"1\"", true},
      {"yes", true},  {"TRUE", true},     {"2", true},    {"False", false},
      {"0", false},   {"\"\"", false},    {"off", false},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText("logging:\n  pretty: " + c.value + "\n");
    ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Logging.Pretty, c.want) << c.value;
  }
  auto bad = LoadText("logging:\n  pretty: maybe\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            R"(decode config: cannot parse 'logging.pretty' as bool: "maybe" is not a boolean)");

  // Scalars that look like numbers keep their text when the field is a string, so a token made of
  // digits needs no quotes. A null address is treated as missing and takes the default.
  auto numbers = LoadText("transport:\n  token: 12345\n  edge_addr: null\nlogging:\n  level: 7\n");
  ASSERT_TRUE(numbers.ok()) << numbers.error().message();
  EXPECT_EQ(numbers->Transport.Token, "12345");
  EXPECT_EQ(numbers->Transport.EdgeAddr, "localhost:9090");
  EXPECT_EQ(numbers->Logging.Level, "7");

  // Only the kind of the value is named, since the value itself is a secret. Other keys'
  // conversion errors do quote the offending text.
  auto list = LoadText("transport:\n  token: [a, b]\n");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(),
            "decode config: 'transport.token' expected a string, got a list");
  // The token's own text never appears in an error.
  auto map = LoadText("transport:\n  token: {secretvalue: 1}\n");
  ASSERT_FALSE(map.ok());
  EXPECT_EQ(map.error().message().find("secretvalue"), std::string::npos);
}

// The reconnect section: durations as elsewhere, 0 or less for the built-in pauses, and a
// ceiling below the first pause refused with both values named.
TEST_F(LoadTest, ReconnectKeysReadAndCheck) {
  struct tc {
    std::string body;
    bool enabled;
    Duration initial, max;
  };
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A bare 2 counts seconds, and the ceiling left out stays at 30s. In the last row 0 and -5s
  // become 1s and 30s; compared as written, -5s would be below 0 and the file refused, so the
  // built-in pauses must be in place before the two are compared.
  for (const tc& c : std::vector<tc>{
           {"enabled: true\n    initial_backoff: 250ms\n    max_backoff: 1m", true,
            milliseconds(250), seconds(60)},
           {"ENABLED: yes\n    initial_backoff: 2\n", true, seconds(2), seconds(30)},
           {"initial_backoff: 0\n    max_backoff: -5s", false, seconds(1), seconds(30)},
       }) {
    // The prefix indents only the first line of the body, so further lines in a case carry their
    // own four spaces. With a different depth they would no longer be keys of `reconnect`.
    auto cfg = LoadText("transport:\n  reconnect:\n    " + c.body + "\n");
    ASSERT_TRUE(cfg.ok()) << c.body << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Transport.Reconnect.Enabled, c.enabled) << c.body;
    EXPECT_EQ(cfg->Transport.Reconnect.InitialBackoff, c.initial) << c.body;
    EXPECT_EQ(cfg->Transport.Reconnect.MaxBackoff, c.max) << c.body;
  }
  // The first case leaves `enabled` out, so the order of the two pauses is checked even when
  // reconnecting is off. The message shows the parsed durations and not the file's text: 1m comes
  // back as 1m0s.
  for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
           {"initial_backoff: 1m\n    max_backoff: 30s",
            "decode config: 'transport.reconnect.max_backoff' (30s) is below "
            "'transport.reconnect.initial_backoff' (1m0s)"},
           {"max_backoff: soon",
            "decode config: cannot parse 'transport.reconnect.max_backoff' "
            "as duration: invalid duration \"soon\""},
           {"enabled: maybe",
            "decode config: cannot parse 'transport.reconnect.enabled' as bool: "
            "\"maybe\" is not a boolean"},
       }) {
    auto cfg = LoadText("transport:\n  reconnect:\n    " + body + "\n");
    ASSERT_FALSE(cfg.ok()) << body;
    EXPECT_EQ(cfg.error().message(), want);
  }
}

// The drain time reads as a duration or a plain number of seconds; without the key a
// stop does not drain.
TEST_F(LoadTest, DrainTimeoutReadsDurationsAndSeconds) {
  using namespace std::chrono_literals;
  auto none = LoadText("transport:\n  token: a\n");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Shutdown.DrainTimeout, Duration::zero());
  struct Case {
    std::string value;
    Duration want;
  };
  // Negative values are kept as they are, unlike the reconnect pauses, because 0 or less already
  // means that runs are not awaited. A fraction without a unit is a fraction of a second: 1.5
  // gives 1500ms.
  const Case cases[] = {
      {"30s", 30s},    {"1m30s", 90s}, {"\"250ms\"", 250ms}, {"45", 45s},  {"\"2\"", 2s},
      {"1.5", 1500ms}, {"0", 0s},      {"-5s", -5s},         {"null", 0s}, {"\"\"", 0s},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText("Shutdown:\n  Drain_Timeout: " + c.value + "\n");
    ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Shutdown.DrainTimeout, c.want) << c.value;
  }
  struct Bad {
    std::string value;
    std::string want;
  };
  // Separates text that is no duration, a number with an unknown unit, a number too large to hold
  // and a value of the wrong kind. 1e12 is valid as a number, so its message speaks of range and
  // not of syntax.
  const Bad bad[] = {
      {"soon",
       "decode config: cannot parse 'shutdown.drain_timeout' as duration: invalid "
       "duration \"soon\""},
      {"3d",
       "decode config: cannot parse 'shutdown.drain_timeout' as duration: unknown unit "
       "\"d\" in duration \"3d\""},
      {"1e12",
       "decode config: cannot parse 'shutdown.drain_timeout' as duration: \"1e12\" is "
       "out of range"},
      {"[1]", "decode config: 'shutdown.drain_timeout' expected a duration, got a list"},
  };
  for (const auto& c : bad) {
    auto cfg = LoadText("shutdown:\n  drain_timeout: " + c.value + "\n");
    ASSERT_FALSE(cfg.ok()) << c.value;
    EXPECT_EQ(cfg.error().message(), c.want);
  }
}

// Each adapter type's limit reads as a number; 0 lifts it, a negative one is refused
// naming the key, and the types left out keep their defaults.
TEST_F(LoadTest, AdapterLimitsReadAndCheck) {
  // The 0 for `mock` must stay 0 and not fall back to 16: an explicit 0 lifts the limit, while a
  // missing key takes the default, as `ollama` and `vllm` do here.
  auto cfg = LoadText("adapters:\n  MAX_CONCURRENCY:\n    cli: 16\n    mock: 0\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(AdapterLimits(cfg->Adapters),
            (std::map<std::string, int64_t>{{"cli", 16}, {"mock", 0}, {"ollama", 4}, {"vllm", 8}}));

  // -1 converts to a number and is refused afterwards by the range check, so its message differs
  // from that for `many`, which never converts. The last case puts a scalar where the map of
  // adapter types belongs.
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"adapters:\n  max_concurrency:\n    vllm: -1\n",
       "decode config: 'adapters.max_concurrency.vllm' must be 0 (no limit) or more, got -1"},
      {"adapters:\n  max_concurrency:\n    ollama: many\n",
       "decode config: cannot parse 'adapters.max_concurrency.ollama' as int: \"many\" is not a "
       "number"},
      {"adapters:\n  max_concurrency: 3\n",
       "decode config: 'adapters.max_concurrency' expected a map, got a scalar"},
  };
  for (const auto& c : cases) {
    auto bad = LoadText(c.text);
    ASSERT_FALSE(bad.ok()) << c.text;
    EXPECT_EQ(bad.error().message(), c.err);
  }
}

TEST_F(LoadTest, FileProblemsFailWithOneLine) {
  // The parent directory is missing too, and the message still names the full path.
  std::string missing = (dir_ / "configs" / "node.yaml").string();
  auto cfg = Load(missing);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "open " + missing + ": no such file or directory");

  // The name ends in .yaml so that it gets past the extension check. On Linux a directory can be
  // opened for reading and fails only when read, which is why the message starts with "read" and
  // not "open".
  fs::create_directory(dir_ / "dir.yaml");
  auto dir = Load((dir_ / "dir.yaml").string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "read " + (dir_ / "dir.yaml").string() + ": is a directory");

  // The extension decides the syntax before the file is read.
  auto toml = LoadText("[transport]\ntoken = 'x'\n", "node.toml");
  ASSERT_FALSE(toml.ok());
  EXPECT_EQ(toml.error().message(), R"(unsupported config type "toml" (want yaml, yml or json))");
  // A name without a dot has an empty extension. The content is valid YAML, which shows that the
  // syntax is not guessed from it.
  auto none = LoadText("transport: {}\n", "node");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("unsupported config type \"\""), std::string::npos);
  EXPECT_FALSE(Load("").ok());

  // One long comment line of 1048576 + 3 bytes. It is valid YAML and would load with defaults if
  // it were shorter, so size is the only reason to refuse it.
  auto big = LoadText("# " + std::string(kMaxConfigFileSize, 'x') + "\n");
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().message().find("larger than"), std::string::npos);
}

TEST_F(LoadTest, OtherExtensionsAndJson) {
  auto yml = LoadText("transport:\n  token: a\n", "node.yml");
  ASSERT_TRUE(yml.ok()) << yml.error().message();
  EXPECT_EQ(yml->Transport.Token, "a");

  // JSON follows the same rules as YAML: keys match in any case, a quoted port converts, and a
  // missing section takes its defaults.
  auto json =
      LoadText(R"({"Transport": {"token": "j"}, "metrics": {"port": "9300"}})", "node.json");
  ASSERT_TRUE(json.ok()) << json.error().message();
  EXPECT_EQ(json->Transport.Token, "j");
  EXPECT_EQ(json->Metrics.Port, 9300);
  EXPECT_EQ(json->Logging.Level, "info");
}

TEST_F(LoadTest, MalformedFilesFailCleanly) {
  // Covers broken syntax, a top level or section that is not a map, an alias without an anchor,
  // and stray control and non-UTF-8 bytes. The runs of 100000 brackets are well below the
  // 1048576-byte limit, so they reach the parser, which has to return an error and not exhaust the
  // stack through nesting.
  const std::string cases[] = {
      "transport: [unclosed\n",
      "transport:\n  token: \"abc\n",
      "a: b: c\n",
      "transport:\n  token: x\n token2: y\n",
      "- just\n- a list\n",
      "plain scalar\n",
      "transport: 5\n",
      "metrics: [1]\n",
      std::string(100000, '['),
      std::string(100000, '{'),
      "transport:\n  token: *unknown_alias\n",
      "\t\x01\xff\xfe\n",
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(c);
    // Cuts the case to 40 characters so that a failure on the bracket runs does not flood the
    // output.
    ASSERT_FALSE(cfg.ok()) << c.substr(0, 40);
    // Error text has to fit on one line even when the input that caused it spans several.
    EXPECT_EQ(cfg.error().message().find('\n'), std::string::npos) << cfg.error().message();
  }
}

TEST(PrintTest, WritesEveryKeyInOrderWithTheTokenMasked) {
  // A default-constructed NodeConfig has an empty address, an empty level and port 0, because Load
  // supplies those defaults and the struct does not. They are set by hand here; the reconnect
  // pauses and adapter limits come from the member initializers.
  NodeConfig cfg;
  cfg.Transport.EdgeAddr = "localhost:9090";
  cfg.Transport.Token = "tok-SECRET-123";
  cfg.Logging.Level = "info";
  cfg.Metrics.Port = 9091;
  // The mask is quoted because a plain YAML scalar cannot start with an asterisk, which marks an
  // alias. It has 8 characters for a 14-character token, so it does not give away the length.
  // Unset limits are printed as null, which loads back as unset.
  EXPECT_EQ(ToMaskedYaml(cfg),
            "transport:\n"
            "  edge_addr: localhost:9090\n"
            "  token: \"********\"\n"
            "  reconnect:\n"
            "    enabled: false\n"
            "    initial_backoff: 1s\n"
            "    max_backoff: 30s\n"
            "logging:\n"
            "  level: info\n"
            "  pretty: false\n"
            "  path: \"\"\n"
            "metrics:\n"
            "  port: 9091\n"
            "shutdown:\n"
            "  drain_timeout: 0s\n"
            "adapters:\n"
            "  max_concurrency:\n"
            "    cli: 4\n"
            "    ollama: 4\n"
            "    vllm: 8\n"
            "    mock: 16\n"
            "cgroups:\n"
            "  mode: auto\n"
            "  limits:\n"
            "    cli:\n"
            "      memory_max: ~\n"
            "      pids_max: ~\n"
            "      cpu_max: ~\n"
            "    profiles:\n"
            "      {}\n");
  // An empty token is shown as empty and not masked, so a reader can tell that none is set.
  cfg.Transport.Token.clear();
  EXPECT_NE(ToMaskedYaml(cfg).find("  token: \"\"\n"), std::string::npos);
}

TEST_F(LoadTest, PrintedConfigLoadsBackTheSame) {
  NodeConfig cfg;
  // The colon, hash, quotes and line feed would each change the meaning of a plain YAML scalar, so
  // this value survives only if the printer quotes and escapes it.
  cfg.Transport.EdgeAddr = "edge: #1 \"quoted\"\nnext line";
  cfg.Transport.Token = "t";
  cfg.Logging.Level = "true";
  cfg.Logging.Pretty = true;
  // Written without quotes, this would load as a missing value and come back as an empty path.
  cfg.Logging.Path = "null";
  // Must be printed as an explicit 0: if the key were left out, it would load back as 9091. The 0
  // for the CLI limit below would likewise turn into 4.
  cfg.Metrics.Port = 0;
  // One minute and 30.5 seconds, so the printed duration has to keep its fraction.
  cfg.Shutdown.DrainTimeout = std::chrono::milliseconds(90500);
  cfg.Adapters.MaxConcurrency.Cli = 0;
  cfg.Adapters.MaxConcurrency.Mock = 64;
  cfg.Cgroups.Mode = ContainmentMode::kRequired;
  // 3 << 29 is 1610612736 bytes, or one and a half G, which has no whole number of G and must be
  // written in a smaller unit.
  cfg.Cgroups.Cli = {.memory_max = uint64_t{3} << 29, .pids_max = 256, .cpu_max = 1.5};
  // The space and capitals in the name must survive, since profile names keep their case. 1000 is
  // no multiple of 1024, so it has to be printed as plain bytes.
  cfg.Cgroups.Profiles["Claude Code"] = {.memory_max = 1000};
  // A profile without limits of its own must still come back as an entry, or the comparison of the
  // maps below fails.
  cfg.Cgroups.Profiles["empty"] = {};
  auto back = LoadText(ToMaskedYaml(cfg));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Transport.EdgeAddr, cfg.Transport.EdgeAddr);
  // The token does not make the round trip: a printed configuration loads with the mask as its
  // token.
  EXPECT_EQ(back->Transport.Token, kTokenMask);
  EXPECT_EQ(back->Logging.Level, "true");
  EXPECT_TRUE(back->Logging.Pretty);
  EXPECT_EQ(back->Logging.Path, "null");
  EXPECT_EQ(back->Metrics.Port, 0);
  EXPECT_EQ(back->Shutdown.DrainTimeout, cfg.Shutdown.DrainTimeout);
  EXPECT_EQ(AdapterLimits(back->Adapters), AdapterLimits(cfg.Adapters));
  EXPECT_EQ(back->Cgroups.Mode, ContainmentMode::kRequired);
  EXPECT_EQ(back->Cgroups.Cli, cfg.Cgroups.Cli);
  EXPECT_EQ(back->Cgroups.Profiles, cfg.Cgroups.Profiles);
}

// The containment mode is one of three words; anything else is refused naming the key.
TEST_F(LoadTest, CgroupsModeReadsThreeWords) {
  auto none = LoadText("transport:\n  token: a\n");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Cgroups.Mode, ContainmentMode::kAuto);
  EXPECT_TRUE(none->Cgroups.Cli.empty());
  EXPECT_TRUE(none->Cgroups.Profiles.empty());
  // The words match in any case, quoted or not, and a null takes the default mode.
  for (const auto& [value, want] : std::vector<std::pair<std::string, ContainmentMode>>{
           {"auto", ContainmentMode::kAuto},
           {"required", ContainmentMode::kRequired},
           {"off", ContainmentMode::kOff},  // YAML 1.1's false as a word: the text decides
           {"\"OFF\"", ContainmentMode::kOff},
           {"Required", ContainmentMode::kRequired},
           {"~", ContainmentMode::kAuto}}) {
    auto cfg = LoadText("CGROUPS:\n  Mode: " + value + "\n");
    ASSERT_TRUE(cfg.ok()) << value << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Cgroups.Mode, want) << value;
  }
  // `on` is refused even though `off` is accepted, because the value is read as one of three words
  // and not as a flag. A quoted empty string counts as a wrong word here, not as a missing key.
  for (const std::string value : {"on", "\"\"", "v2"}) {
    auto cfg = LoadText("cgroups:\n  mode: " + value + "\n");
    ASSERT_FALSE(cfg.ok()) << value;
    const std::string msg = cfg.error().message();
    // rfind with position 0 can match only at the start, so this checks a prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(msg.rfind("decode config: cgroups.mode must be auto, required or off", 0), 0u) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
  auto list = LoadText("cgroups:\n  mode: [auto]\n");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "decode config: 'cgroups.mode' expected a mode, got a list");
}

// Each limit in the forms an operator writes (sizes as systemd writes them, 1024-based),
// and every bad one refused with one line that names its key.
TEST_F(LoadTest, CgroupLimitsReadAndCheck) {
  struct Good {
    std::string body;
    GroupLimits want;
  };
  // Suffixes step by 1024: 64K is 65536 and 2G is 2147483648. In the last case null and a quoted
  // empty string both leave the limit unset, unlike the port, where a quoted empty string becomes
  // 0; a `pids_max` of 0 would be refused.
  const Good good[] = {
      {"memory_max: 2G", {.memory_max = uint64_t{2} << 30}},
      {"memory_max: \"512M\"\n      pids_max: \"64\"",
       {.memory_max = uint64_t{512} << 20, .pids_max = 64}},
      {"memory_max: 1048576\n      cpu_max: 1.5", {.memory_max = 1048576, .cpu_max = 1.5}},
      {"memory_max: 64K\n      cpu_max: \"0.25\"", {.memory_max = 65536, .cpu_max = 0.25}},
      {"memory_max: 1T\n      pids_max: 1\n      cpu_max: 4",
       {.memory_max = uint64_t{1} << 40, .pids_max = 1, .cpu_max = 4}},
      {"MEMORY_MAX: ~\n      pids_max: \"\"\n      cpu_max: null", {}},
  };
  for (const Good& c : good) {
    auto cfg = LoadText("cgroups:\n  limits:\n    cli:\n      " + c.body + "\n");
    ASSERT_TRUE(cfg.ok()) << c.body << ": " << cfg.error().message();
    EXPECT_EQ(cfg->Cgroups.Cli, c.want) << c.body;
  }

  // Sizes: the byte-size reader's own line behind the key.
  for (const std::string value : {"2X", "2GB", "-1G", "G", "0", "lots", "99999999999999999999"}) {
    // 99999999999999999999 is about 1e20, beyond the 1.8e19 that 64 bits hold, so it must be
    // refused and not wrap around. 0 is refused too: having no limit is expressed by leaving the
    // key out or null.
    auto cfg = LoadText("cgroups:\n  limits:\n    cli:\n      memory_max: " + value + "\n");
    ASSERT_FALSE(cfg.ok()) << value;
    const std::string msg = cfg.error().message();
    EXPECT_EQ(msg.rfind("decode config: 'cgroups.limits.cli.memory_max': ", 0), 0u) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
  }
  struct Bad {
    std::string body;
    std::string want;
  };
  // The core range is checked after conversion, so 0, -1.5 and 1e9 report the bounds while `two`
  // reports that it is no number. The core messages quote the text as written, so 1e9 is not
  // expanded; the process limit prints the parsed number.
  const Bad bad[] = {
      {"pids_max: 0", "decode config: 'cgroups.limits.cli.pids_max' must be above 0, got 0"},
      {"pids_max: -5", "decode config: 'cgroups.limits.cli.pids_max' must be above 0, got -5"},
      {"pids_max: lots",
       R"(decode config: cannot parse 'cgroups.limits.cli.pids_max' as int: "lots" is not a number)"},
      {"cpu_max: 0",
       R"(decode config: 'cgroups.limits.cli.cpu_max' must be between 0.01 and 1000000 cores, got "0")"},
      {"cpu_max: -1.5",
       R"(decode config: 'cgroups.limits.cli.cpu_max' must be between 0.01 and 1000000 cores, got "-1.5")"},
      {"cpu_max: 1e9",
       R"(decode config: 'cgroups.limits.cli.cpu_max' must be between 0.01 and 1000000 cores, got "1e9")"},
      {"cpu_max: two",
       R"(decode config: cannot parse 'cgroups.limits.cli.cpu_max' as cores: "two" is not a number)"},
      {"cpu_max: {a: 1}",
       "decode config: 'cgroups.limits.cli.cpu_max' expected a number of cores, got a map"},
  };
  for (const Bad& c : bad) {
    auto cfg = LoadText("cgroups:\n  limits:\n    cli:\n      " + c.body + "\n");
    ASSERT_FALSE(cfg.ok()) << c.body;
    EXPECT_EQ(cfg.error().message(), c.want);
  }

  // A profile's key names the profile as the edge wrote it.
  auto profile =
      LoadText("cgroups:\n  limits:\n    profiles:\n      Codex:\n        pids_max: x\n");
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error().message(),
            R"(decode config: cannot parse 'cgroups.limits.profiles.Codex.pids_max' as int: "x" )"
            R"(is not a number)");
  auto list = LoadText("cgroups:\n  limits:\n    profiles: [a]\n");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(),
            "decode config: 'cgroups.limits.profiles' expected a map, got a list");
}

// A profile overrides the CLI adapter's limits key by key; other profiles get the CLI's.
TEST_F(LoadTest, ProfileLimitsOverrideTheCliKeyByKey) {
  // The first profile sets memory and cores and takes 512 processes from the CLI limits. The
  // second has a null body, so it adds nothing and gets both CLI values.
  auto cfg = LoadText(
      "cgroups:\n"
      "  limits:\n"
      "    cli: {memory_max: 2G, pids_max: 512}\n"
      "    profiles:\n"
      "      Claude: {memory_max: 4G, cpu_max: 2}\n"
      "      codex:\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(LimitsFor(cfg->Cgroups, "Claude"),
            (GroupLimits{.memory_max = uint64_t{4} << 30, .pids_max = 512, .cpu_max = 2}));
  EXPECT_EQ(LimitsFor(cfg->Cgroups, "codex"),
            (GroupLimits{.memory_max = uint64_t{2} << 30, .pids_max = 512}));
  // Profile names match with regard to case, unlike configuration keys, so this lower-case
  // spelling finds no entry and falls back to the CLI limits, just as an unlisted name does.
  EXPECT_EQ(LimitsFor(cfg->Cgroups, "claude"), cfg->Cgroups.Cli);
  EXPECT_EQ(LimitsFor(cfg->Cgroups, "opencode"), cfg->Cgroups.Cli);
}

// `config print` writes sizes as the loader reads them, in the largest exact unit.
TEST_F(LoadTest, PrintedLimitsUseTheLargestExactSize) {
  NodeConfig cfg;
  cfg.Cgroups.Mode = ContainmentMode::kOff;
  // 1536 << 20 is one and a half G. Since G does not divide it evenly, the largest exact unit is M
  // and 1536M is expected, not a fraction.
  cfg.Cgroups.Cli = {.memory_max = uint64_t{1536} << 20, .pids_max = 100, .cpu_max = 0.5};
  cfg.Cgroups.Profiles["a"] = {.memory_max = 1000};
  // 2 << 40 bytes could also be written as 2048G; the largest unit that divides it is T.
  cfg.Cgroups.Profiles["b"] = {.memory_max = uint64_t{2} << 40};
  const std::string text = ToMaskedYaml(cfg);
  // A single contiguous fragment, so it fixes the order of the keys and the indentation as well as
  // the values. Profiles appear sorted by name because they are kept in a std::map.
  EXPECT_NE(text.find("cgroups:\n"
                      "  mode: off\n"
                      "  limits:\n"
                      "    cli:\n"
                      "      memory_max: 1536M\n"
                      "      pids_max: 100\n"
                      "      cpu_max: 0.5\n"
                      "    profiles:\n"
                      "      a:\n"
                      "        memory_max: 1000\n"
                      "        pids_max: ~\n"
                      "        cpu_max: ~\n"
                      "      b:\n"
                      "        memory_max: 2T\n"),
            std::string::npos)
      << text;
  auto back = LoadText(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Some YAML readers take a plain `off` as the boolean false, so this confirms that the printed
  // word is read back as the mode.
  EXPECT_EQ(back->Cgroups.Mode, ContainmentMode::kOff);
  EXPECT_EQ(back->Cgroups.Profiles, cfg.Cgroups.Profiles);
}

}  // namespace
}  // namespace vumo::config
