/*
 * Loads the node's configuration file and prints a configuration back as YAML with the token
 * masked. Load checks the extension, reads the file with a size cap, fills in defaults and passes
 * the parsed tree to Decode, which hands each section to its own decoder. Decoders write a field
 * only when the file gives it a value, so defaults survive for missing and null keys, and the
 * first error ends the load. Unknown keys are ignored. The printing side writes limits in forms
 * the decoders accept, and both sides share one table of concurrency limits.
 */
#include "packages/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>

#include "packages/base/posix.h"
#include "packages/base/text.h"

namespace vumo::config {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The extension of the last path element, without its dot ("" when there is none).
std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/etc/app.d/node" has no extension, while
  // "/etc/app.d/node.yaml" has "yaml".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

// Reads at most kMaxConfigFileSize bytes. Opened non-blocking so that a FIFO without a
// writer cannot stall the load.
Result<std::string> ReadConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  std::string data;
  char buf[16384];
  Error err;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is not a failure, so the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before the descriptor is closed, because close may overwrite errno.
      err = Errorf("read {}: {}", path, ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so memory use stays within one buffer of the cap however long the
    // input is. A file of exactly the cap is accepted.
    if (data.size() > kMaxConfigFileSize) {
      err = Errorf("read {}: file is larger than {} bytes", path, kMaxConfigFileSize);
      break;
    }
  }
  ::close(fd);
  if (err) return err;
  return data;
}

// A scalar as the file wrote it: `plain` when unquoted and untagged, so that YAML's null,
// boolean and number forms apply to it.
struct Scalar {
  std::string text;
  bool plain = false;
};

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a map";
    default:
      return "a scalar";
  }
}

// The match is exact, so other spellings such as "nULL" remain ordinary text.
bool IsNullForm(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The scalar at `n`, nothing for a null (the key keeps its default), or an error naming
// `key` for a list or map.
Result<std::optional<Scalar>> ScalarAt(const YAML::Node& n, const std::string& key,
                                       const char* want) {
  if (n.IsNull()) return std::optional<Scalar>();
  if (!n.IsScalar()) {
    return Errorf("decode config: '{}' expected {}, got {}", key, want, KindName(n));
  }
  // yaml-cpp gives unquoted, untagged scalars the tag "?" and quoted ones "!". This keeps `token:
  // null` (no value, default kept) apart from `token: "null"` (the four-letter text).
  Scalar s{n.Scalar(), n.Tag() == "?"};
  if (s.plain && IsNullForm(s.text)) return std::optional<Scalar>();
  return std::optional<Scalar>(std::move(s));
}

// Accepts the words in any letter case, quoted or not. The empty word can come only from a quoted
// or tagged value, since a plain empty one has already been taken as null.
std::optional<bool> ParseBoolWord(const std::string& s) {
  static constexpr const char* kTrue[] = {"1", "t", "true", "y", "yes", "on"};
  static constexpr const char* kFalse[] = {"0", "f", "false", "n", "no", "off", ""};
  std::string l = Lower(s);
  for (const char* w : kTrue) {
    if (l == w) return true;
  }
  for (const char* w : kFalse) {
    if (l == w) return false;
  }
  return std::nullopt;
}

// An integer with an optional sign, in decimal or with a 0x, 0o or 0b prefix; underscores
// may separate digits.
enum class IntParse { kOk, kSyntax, kRange };
// Works on the magnitude and applies the sign at the end. The result must fit an int although it
// is returned in a long long, so callers may narrow it. `*out` is written only on kOk.
IntParse ParseInteger(std::string_view s, long long* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and fails at the "x". A
  // leading zero alone does not mean octal: "010" is ten.
  if (s.size() > 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) s.remove_prefix(2);
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a single underscore between two characters is dropped: "1_000" becomes 1000. A leading,
    // trailing or second underscore in a row is kept, which makes the conversion below stop early
    // and report a syntax error.
    if (s[i] == '_' && i > 0 && i + 1 < s.size() && s[i - 1] != '_') continue;
    digits += s[i];
  }
  if (digits.empty()) return IntParse::kSyntax;
  unsigned long long mag = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // Tested before the range because from_chars consumes all digits even when they overflow. Text
  // with a stray tail is thus a syntax error, however large the number in front.
  if (end != digits.data() + digits.size()) return IntParse::kSyntax;
  if (ec == std::errc::result_out_of_range) return IntParse::kRange;
  if (ec != std::errc()) return IntParse::kSyntax;
  // Negative numbers reach one further: -2147483648 is accepted, while 2147483648 is out of range.
  const unsigned long long limit =
      static_cast<unsigned long long>(std::numeric_limits<int>::max()) + (neg ? 1 : 0);
  if (mag > limit) return IntParse::kRange;
  *out = neg ? -static_cast<long long>(mag) : static_cast<long long>(mag);
  return IntParse::kOk;
}

// A plain number in float form ("9091.0", "1e3"), truncated toward zero.
std::optional<double> ParsePlainFloat(const std::string& s) {
  double d = 0;
  const char* begin = s.data();
  // std::from_chars does not accept a leading plus sign, so it is stepped over.
  if (!s.empty() && s[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), d);
  // The whole text must be consumed, which is why "30s" is no number here. The finite check turns
  // away "inf" and "nan", which from_chars would accept. The fraction is kept; a caller that needs
  // a whole number truncates it.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

Error DecodeString(const YAML::Node& n, const std::string& key, std::string* field) {
  auto s = ScalarAt(n, key, "a string");
  if (!s.ok()) return s.error();
  // The text is taken as written, so an unquoted 0123 stays "0123" and is not turned into a
  // number.
  if (*s) *field = (*s)->text;
  return Error();
}

Error DecodeBool(const YAML::Node& n, const std::string& key, bool* field) {
  auto s = ScalarAt(n, key, "a boolean");
  if (!s.ok()) return s.error();
  if (!*s) return Error();
  const Scalar& v = **s;
  if (auto b = ParseBoolWord(v.text)) {
    *field = *b;
    return Error();
  }
  // Only unquoted values may be numbers beyond the words 1 and 0: a plain 2 is true and a plain
  // 0.0 is false, but a quoted "2" is refused.
  if (v.plain) {
    long long i = 0;
    if (ParseInteger(v.text, &i) == IntParse::kOk) {
      *field = i != 0;
      return Error();
    }
    // Also catches whole numbers too large for an int, which ParseInteger rejects but which are
    // still plainly nonzero.
    if (auto d = ParsePlainFloat(v.text)) {
      *field = *d != 0;
      return Error();
    }
  }
  return Errorf("decode config: cannot parse '{}' as bool: {} is not a boolean", key,
                Quote(v.text));
}

Error DecodeInt(const YAML::Node& n, const std::string& key, int* field) {
  auto s = ScalarAt(n, key, "a number");
  if (!s.ok()) return s.error();
  if (!*s) return Error();
  const Scalar& v = **s;
  if (v.text.empty()) {  // a quoted empty value reads as zero
    *field = 0;
    return Error();
  }
  long long i = 0;
  // Integer forms are accepted with or without quotes, so "9091" and 9091 are the same. A range
  // error is final; only a syntax error goes on to the looser forms below, which need an unquoted
  // value.
  switch (ParseInteger(v.text, &i)) {
    case IntParse::kOk:
      *field = static_cast<int>(i);
      return Error();
    case IntParse::kRange:
      return Errorf("decode config: cannot parse '{}' as int: {} is out of range", key,
                    Quote(v.text));
    case IntParse::kSyntax:
      break;
  }
  if (v.plain) {
    // YAML's own booleans convert as 1 and 0; words like "on" or "yes" do not.
    std::string l = Lower(v.text);
    if (l == "true" || l == "false") {
      *field = l == "true" ? 1 : 0;
      return Error();
    }
    if (auto d = ParsePlainFloat(v.text)) {
      // Truncating before the range test lets 2147483647.9 through as 2147483647. The test has to
      // come before the cast, as converting an out-of-range double to int is undefined.
      double t = std::trunc(*d);
      if (t < std::numeric_limits<int>::min() || t > std::numeric_limits<int>::max()) {
        return Errorf("decode config: cannot parse '{}' as int: {} is out of range", key,
                      Quote(v.text));
      }
      *field = static_cast<int>(t);
      return Error();
    }
  }
  return Errorf("decode config: cannot parse '{}' as int: {} is not a number", key, Quote(v.text));
}

// A duration: text such as "30s" or "1m30s", or a plain number of seconds ("30", "1.5").
Error DecodeDuration(const YAML::Node& n, const std::string& key, Duration* field) {
  auto s = ScalarAt(n, key, "a duration");
  if (!s.ok()) return s.error();
  if (!*s) return Error();
  const std::string text(TrimSpace((**s).text));
  if (text.empty()) {  // a quoted empty value reads as zero, as for numbers
    *field = Duration::zero();
    return Error();
  }
  // Plain numbers are tried first. The whole text has to match, so "1.5" is one and a half
  // seconds, while "1m30s" falls through to ParseDuration.
  if (auto secs = ParsePlainFloat(text)) {
    // Beyond about 292 years the steady clock's count would overflow.
    if (std::abs(*secs) > 9.2e9) {
      return Errorf("decode config: cannot parse '{}' as duration: {} is out of range", key,
                    Quote(text));
    }
    *field = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(*secs));
    return Error();
  }
  auto d = ParseDuration(text);
  if (!d.ok()) {
    return Errorf("decode config: cannot parse '{}' as duration: {}", key, d.error().message());
  }
  *field = *d;
  return Error();
}

// Calls `fn(lower_case_key, value)` for each entry of the map `n` with a scalar key, in
// file order. A null section is an empty one; any other non-map is an error.
template <typename Fn>
Error ForEachEntry(const YAML::Node& n, const std::string& name, Fn fn) {
  if (n.IsNull()) return Error();
  if (!n.IsMap()) return Errorf("decode config: '{}' expected a map, got {}", name, KindName(n));
  for (const auto& entry : n) {
    if (!entry.first.IsScalar()) continue;
    // Keys are lowered here, so the callbacks compare against lower-case names only. A callback
    // returns an empty Error for a key it does not know, and the walk goes on.
    if (Error err = fn(Lower(entry.first.Scalar()), entry.second)) return err;
  }
  return Error();
}

Error DecodeReconnect(const YAML::Node& n, ReconnectConf* r) {
  Error err =
      ForEachEntry(n, "transport.reconnect", [&](const std::string& key, const YAML::Node& v) {
        if (key == "enabled") return DecodeBool(v, "transport.reconnect.enabled", &r->Enabled);
        if (key == "initial_backoff") {
          return DecodeDuration(v, "transport.reconnect.initial_backoff", &r->InitialBackoff);
        }
        if (key == "max_backoff") {
          return DecodeDuration(v, "transport.reconnect.max_backoff", &r->MaxBackoff);
        }
        return Error();
      });
  // The checks below wait until the whole section is read, because the two pauses may appear in
  // either order.
  if (err) return err;
  // 0 or less keeps the built-in pause; a ceiling below the first pause is a mistake to
  // report rather than guess about.
  const ReconnectConf defaults;
  if (r->InitialBackoff <= Duration::zero()) r->InitialBackoff = defaults.InitialBackoff;
  if (r->MaxBackoff <= Duration::zero()) r->MaxBackoff = defaults.MaxBackoff;
  // Compares the final values, defaults included, so setting only initial_backoff above the
  // built-in ceiling is refused just like an explicit 10s with a ceiling of 5s.
  if (r->MaxBackoff < r->InitialBackoff) {
    return Errorf(
        "decode config: 'transport.reconnect.max_backoff' ({}) is below "
        "'transport.reconnect.initial_backoff' ({})",
        FormatDuration(r->MaxBackoff), FormatDuration(r->InitialBackoff));
  }
  return Error();
}

Error DecodeTransport(const YAML::Node& n, TransportConf* t) {
  // The callbacks spell out the full key path because error messages should name the setting, and
  // `key` holds only its last part.
  return ForEachEntry(n, "transport", [&](const std::string& key, const YAML::Node& v) {
    if (key == "edge_addr") return DecodeString(v, "transport.edge_addr", &t->EdgeAddr);
    if (key == "token") return DecodeString(v, "transport.token", &t->Token);
    if (key == "reconnect") return DecodeReconnect(v, &t->Reconnect);
    return Error();
  });
}

Error DecodeLogging(const YAML::Node& n, LoggingConf* l) {
  return ForEachEntry(n, "logging", [&](const std::string& key, const YAML::Node& v) {
    // The level is stored as text and not checked against any list of names here.
    if (key == "level") return DecodeString(v, "logging.level", &l->Level);
    if (key == "pretty") return DecodeBool(v, "logging.pretty", &l->Pretty);
    if (key == "path") return DecodeString(v, "logging.path", &l->Path);
    return Error();
  });
}

Error DecodeMetrics(const YAML::Node& n, MetricsConf* m) {
  return ForEachEntry(n, "metrics", [&](const std::string& key, const YAML::Node& v) {
    if (key == "port") return DecodeInt(v, "metrics.port", &m->Port);
    return Error();
  });
}

Error DecodeShutdown(const YAML::Node& n, ShutdownConf* sh) {
  return ForEachEntry(n, "shutdown", [&](const std::string& key, const YAML::Node& v) {
    if (key == "drain_timeout") {
      return DecodeDuration(v, "shutdown.drain_timeout", &sh->DrainTimeout);
    }
    return Error();
  });
}

// The four limits in one table, so reading, checking and printing name them alike.
struct limitKey {
  const char* name;
  // A pointer to member picks the field, so one loop can serve all adapters through `m->*k.field`.
  int MaxConcurrencyConf::*field;
};
// Each name is at once the key in the file, the key in the printed output and the key in
// AdapterLimits' map, and the row order is the printing order. A new limit needs a row here to be
// read and printed.
constexpr limitKey kLimitKeys[] = {{"cli", &MaxConcurrencyConf::Cli},
                                   {"ollama", &MaxConcurrencyConf::Ollama},
                                   {"vllm", &MaxConcurrencyConf::Vllm},
                                   {"mock", &MaxConcurrencyConf::Mock}};

Error DecodeMaxConcurrency(const YAML::Node& n, MaxConcurrencyConf* m) {
  return ForEachEntry(
      n, "adapters.max_concurrency", [&](const std::string& key, const YAML::Node& v) {
        for (const limitKey& k : kLimitKeys) {
          if (key != k.name) continue;
          const std::string name = std::string("adapters.max_concurrency.") + k.name;
          if (Error err = DecodeInt(v, name, &(m->*k.field))) return err;
          // Zero is allowed and means no limit, so only negative values are refused.
          if (m->*k.field < 0) {
            return Errorf("decode config: '{}' must be 0 (no limit) or more, got {}", name,
                          m->*k.field);
          }
        }
        return Error();
      });
}

Error DecodeAdapters(const YAML::Node& n, AdaptersConf* a) {
  return ForEachEntry(n, "adapters", [&](const std::string& key, const YAML::Node& v) {
    if (key == "max_concurrency") return DecodeMaxConcurrency(v, &a->MaxConcurrency);
    return Error();
  });
}

// The kernel takes a CPU quota of at least a hundredth of a core per period; far above any
// machine's core count the quota would overflow.
constexpr double kMinCpuMax = 0.01;
constexpr double kMaxCpuMax = 1e6;

// A limit left out, null, or written as an empty text sets nothing at its level, so that
// `config print`'s "~" reads back as it was.
Result<std::optional<Scalar>> LimitScalar(const YAML::Node& n, const std::string& key,
                                          const char* want) {
  auto s = ScalarAt(n, key, want);
  // Errors and nulls pass through unchanged; only a blank text is turned into "nothing", which
  // spares the three limit decoders that case.
  if (!s.ok() || !*s) return s;
  if (TrimSpace((**s).text).empty()) return std::optional<Scalar>();
  return s;
}

Error DecodeMemoryMax(const YAML::Node& n, const std::string& key, std::optional<uint64_t>* field) {
  auto s = LimitScalar(n, key, "a size");
  if (!s.ok()) return s.error();
  if (!*s) return Error();
  auto bytes = ParseByteSize(TrimSpace((**s).text));
  // The parser's own message does not say which setting is wrong, so the key is put in front of
  // it.
  if (!bytes.ok()) return Wrap(bytes.error(), "decode config: '" + key + "'");
  *field = *bytes;
  return Error();
}

Error DecodePidsMax(const YAML::Node& n, const std::string& key, std::optional<uint64_t>* field) {
  // The blank check must come before DecodeInt, which reads a quoted empty value as 0. Without it,
  // an empty pids_max would fail the test for being above 0 instead of leaving the limit unset.
  auto s = LimitScalar(n, key, "a number");
  if (!s.ok()) return s.error();
  if (!*s) return Error();
  int pids = 0;
  if (Error err = DecodeInt(n, key, &pids)) return err;
  if (pids <= 0) return Errorf("decode config: '{}' must be above 0, got {}", key, pids);
  *field = static_cast<uint64_t>(pids);
  return Error();
}

Error DecodeCpuMax(const YAML::Node& n, const std::string& key, std::optional<double>* field) {
  auto s = LimitScalar(n, key, "a number of cores");
  if (!s.ok()) return s.error();
  if (!*s) return Error();
  const std::string text(TrimSpace((**s).text));
  // Quoted numbers are accepted too, as the plain flag is not consulted. Fractions are meaningful:
  // 0.5 is half a core.
  auto cores = ParsePlainFloat(text);
  if (!cores) {
    return Errorf("decode config: cannot parse '{}' as cores: {} is not a number", key,
                  Quote(text));
  }
  // Both bounds are inclusive: 0.01 is accepted and 0.005 is refused.
  if (*cores < kMinCpuMax || *cores > kMaxCpuMax) {
    return Errorf("decode config: '{}' must be between {} and {} cores, got {}", key, kMinCpuMax,
                  kMaxCpuMax, Quote(text));
  }
  *field = *cores;
  return Error();
}

// Serves both the shared limits and each profile's. `name` is the path of the section, so errors
// read like "cgroups.limits.cli.pids_max".
Error DecodeLimits(const YAML::Node& n, const std::string& name, GroupLimits* l) {
  return ForEachEntry(n, name, [&](const std::string& key, const YAML::Node& v) {
    if (key == "memory_max") return DecodeMemoryMax(v, name + ".memory_max", &l->memory_max);
    if (key == "pids_max") return DecodePidsMax(v, name + ".pids_max", &l->pids_max);
    if (key == "cpu_max") return DecodeCpuMax(v, name + ".cpu_max", &l->cpu_max);
    return Error();
  });
}

// Profile names are the edge's and keep their case, unlike the file's own keys.
Error DecodeProfileLimits(const YAML::Node& n, std::map<std::string, GroupLimits>* out) {
  // Walks the map itself instead of using ForEachEntry, because that would lower the profile
  // names.
  const std::string name = "cgroups.limits.profiles";
  if (n.IsNull()) return Error();
  if (!n.IsMap()) return Errorf("decode config: '{}' expected a map, got {}", name, KindName(n));
  for (const auto& entry : n) {
    if (!entry.first.IsScalar()) continue;
    const std::string profile = entry.first.Scalar();
    // Starts empty for each profile, so nothing carries over from the previous one. A null section
    // stores an entry with no limits set, which LimitsFor treats like a missing profile.
    GroupLimits limits;
    if (Error err = DecodeLimits(entry.second, name + "." + profile, &limits)) return err;
    (*out)[profile] = limits;
  }
  return Error();
}

Error DecodeCgroupsMode(const YAML::Node& n, ContainmentMode* mode) {
  auto s = ScalarAt(n, "cgroups.mode", "a mode");
  if (!s.ok()) return s.error();
  if (!*s) return Error();  // null keeps the default
  // Trimmed and lowered first, so letter case and surrounding blanks in the file do not matter.
  auto parsed = ParseContainmentMode(Lower(TrimSpace((**s).text)));
  if (!parsed.ok()) return Wrap(parsed.error(), "decode config");  // it names the key
  *mode = *parsed;
  return Error();
}

Error DecodeCgroups(const YAML::Node& n, CgroupsConf* c) {
  return ForEachEntry(n, "cgroups", [&](const std::string& key, const YAML::Node& v) {
    if (key == "mode") return DecodeCgroupsMode(v, &c->Mode);
    if (key != "limits") return Error();
    // The outer and inner callbacks each see one level of keys, so "cli" counts only beneath
    // "limits".
    return ForEachEntry(v, "cgroups.limits", [&](const std::string& k, const YAML::Node& lv) {
      if (k == "cli") return DecodeLimits(lv, "cgroups.limits.cli", &c->Cli);
      if (k == "profiles") return DecodeProfileLimits(lv, &c->Profiles);
      return Error();
    });
  });
}

Error Decode(const YAML::Node& root, NodeConfig* cfg) {
  if (!root.IsDefined() || root.IsNull()) return Error();  // an empty file: all defaults
  if (!root.IsMap()) {
    return Errorf("decode config: the top level expected a map, got {}", KindName(root));
  }
  // The empty section name never shows up in an error, since the root is already known to be a map
  // at this point.
  return ForEachEntry(root, "", [&](const std::string& key, const YAML::Node& v) {
    if (key == "transport") return DecodeTransport(v, &cfg->Transport);
    if (key == "logging") return DecodeLogging(v, &cfg->Logging);
    if (key == "metrics") return DecodeMetrics(v, &cfg->Metrics);
    if (key == "shutdown") return DecodeShutdown(v, &cfg->Shutdown);
    if (key == "adapters") return DecodeAdapters(v, &cfg->Adapters);
    if (key == "cgroups") return DecodeCgroups(v, &cfg->Cgroups);
    return Error();
  });
}

}  // namespace

Result<NodeConfig> Load(const std::string& path) {
  if (path.empty()) return Error::New("no config file given");
  std::string ext = Lower(Extension(path));
  // The extension only decides whether the file is accepted; all three kinds go through the same
  // YAML parser. The comparison uses the lowered form, so "node.YAML" passes, while the error
  // quotes the extension as given.
  if (ext != "yaml" && ext != "yml" && ext != "json") {
    return Errorf("unsupported config type {} (want yaml, yml or json)", Quote(Extension(path)));
  }
  Result<std::string> data = ReadConfigFile(path);
  if (!data.ok()) return data.error();

  // Defaults go in before decoding, because the decoders leave a field alone when its key is
  // missing or null. Filling them in afterwards could not tell an explicit value from an absent
  // one.
  NodeConfig cfg;
  cfg.Transport.EdgeAddr = kDefaultEdgeAddr;
  cfg.Logging.Level = kDefaultLogLevel;
  cfg.Metrics.Port = kDefaultMetricsPort;
  // yaml-cpp reports syntax errors (and over-deep nesting) by throwing; they stop here.
  try {
    // yaml-cpp takes a quoted scalar left open at the end of the file as closed when a line
    // break follows it; without the trailing white space it reports the open quote. That
    // parse only checks; values come from the file as written.
    std::string_view text = *data;
    size_t end = text.find_last_not_of(" \t\r\n");
    if (end != std::string_view::npos && end + 1 < text.size()) {
      YAML::Load(std::string(text.substr(0, end + 1)));
    }
    YAML::Node root = YAML::Load(*data);
    // Decoding stays inside the try block because walking yaml-cpp nodes can throw as well as
    // parsing.
    if (Error err = Decode(root, &cfg)) return err;
  } catch (const YAML::Exception& e) {
    return Errorf("parse config {}: {}", path, e.what());
  } catch (const std::exception& e) {
    return Errorf("parse config {}: {}", path, e.what());
  }
  return cfg;
}

namespace {

// A size as the loader reads it back: the largest 1024-based suffix that divides it.
std::string SizeText(uint64_t bytes) {
  // Ordered from largest to smallest so that the first exact divisor wins. 1610612736 bytes is one
  // and a half G, so it fails at G and prints as "1536M"; 1000 matches no unit and prints as
  // "1000".
  static constexpr std::pair<char, int> kUnits[] = {{'T', 40}, {'G', 30}, {'M', 20}, {'K', 10}};
  for (const auto& [suffix, shift] : kUnits) {
    const uint64_t unit = uint64_t{1} << shift;
    // Zero is divisible by every unit, so without the first test it would print as "0T" instead of
    // "0".
    if (bytes > 0 && bytes % unit == 0) return std::to_string(bytes / unit) + suffix;
  }
  return std::to_string(bytes);
}

// A limit left unset prints as "~", which the loader reads as unset.
template <typename T, typename Fn>
void EmitLimit(YAML::Emitter& out, const char* key, const std::optional<T>& v, Fn text) {
  // The key is written even when the limit is unset, so the output shows every limit that can be
  // configured.
  out << YAML::Key << key << YAML::Value;
  if (v) {
    out << text(*v);
  } else {
    out << YAML::Null;
  }
}

void EmitLimits(YAML::Emitter& out, const GroupLimits& l) {
  out << YAML::BeginMap;
  EmitLimit(out, "memory_max", l.memory_max, SizeText);
  EmitLimit(out, "pids_max", l.pids_max, [](uint64_t v) { return std::to_string(v); });
  EmitLimit(out, "cpu_max", l.cpu_max, FormatFloat);
  out << YAML::EndMap;
}

void EmitCgroups(YAML::Emitter& out, const CgroupsConf& c) {
  out << YAML::Key << "cgroups" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "mode" << YAML::Value << std::string(ContainmentModeName(c.Mode));
  out << YAML::Key << "limits" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "cli" << YAML::Value;
  EmitLimits(out, c.Cli);
  out << YAML::Key << "profiles" << YAML::Value << YAML::BeginMap;
  for (const auto& [name, limits] : c.Profiles) {
    out << YAML::Key << name << YAML::Value;
    EmitLimits(out, limits);
  }
  // The three closing calls end profiles, limits and cgroups in that order; each must match one
  // BeginMap above.
  out << YAML::EndMap;
  out << YAML::EndMap;
  out << YAML::EndMap;
}

}  // namespace

// Prints the effective configuration, defaults included, with sections and keys named as the
// decoders expect. The token is the exception: its real value never reaches the output, so the
// text cannot restore it.
std::string ToMaskedYaml(const NodeConfig& cfg) {
  YAML::Emitter out;
  out.SetIndent(2);
  out << YAML::BeginMap;
  out << YAML::Key << "transport" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "edge_addr" << YAML::Value << cfg.Transport.EdgeAddr;
  // An empty token stays empty instead of being masked, so a reader can tell that none was set.
  out << YAML::Key << "token" << YAML::Value
      << std::string(cfg.Transport.Token.empty() ? "" : kTokenMask);
  out << YAML::Key << "reconnect" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "enabled" << YAML::Value << cfg.Transport.Reconnect.Enabled;
  out << YAML::Key << "initial_backoff" << YAML::Value
      << FormatDuration(cfg.Transport.Reconnect.InitialBackoff);
  out << YAML::Key << "max_backoff" << YAML::Value
      << FormatDuration(cfg.Transport.Reconnect.MaxBackoff);
  out << YAML::EndMap;
  out << YAML::EndMap;
  out << YAML::Key << "logging" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "level" << YAML::Value << cfg.Logging.Level;
  out << YAML::Key << "pretty" << YAML::Value << cfg.Logging.Pretty;
  out << YAML::Key << "path" << YAML::Value << cfg.Logging.Path;
  out << YAML::EndMap;
  out << YAML::Key << "metrics" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "port" << YAML::Value << cfg.Metrics.Port;
  out << YAML::EndMap;
  out << YAML::Key << "shutdown" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "drain_timeout" << YAML::Value << FormatDuration(cfg.Shutdown.DrainTimeout);
  out << YAML::EndMap;
  out << YAML::Key << "adapters" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "max_concurrency" << YAML::Value << YAML::BeginMap;
  for (const limitKey& k : kLimitKeys) {
    out << YAML::Key << k.name << YAML::Value << cfg.Adapters.MaxConcurrency.*k.field;
  }
  out << YAML::EndMap;
  out << YAML::EndMap;
  EmitCgroups(out, cfg.Cgroups);
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::map<std::string, int64_t> AdapterLimits(const AdaptersConf& adapters) {
  std::map<std::string, int64_t> out;
  // Every adapter in the table gets an entry, including those at 0, so a caller sees "no limit" as
  // a value and not as a missing key.
  for (const limitKey& k : kLimitKeys) out[k.name] = adapters.MaxConcurrency.*k.field;
  return out;
}

// Merges field by field: with a shared memory limit of 2G and pids limit of 100, a profile that
// sets only pids to 50 gets 2G and 50. An unset field inherits, so a profile can replace a shared
// limit but not remove it.
GroupLimits LimitsFor(const CgroupsConf& cgroups, const std::string& profile) {
  GroupLimits out = cgroups.Cli;
  auto it = cgroups.Profiles.find(profile);
  if (it == cgroups.Profiles.end()) return out;
  const GroupLimits& own = it->second;
  if (own.memory_max) out.memory_max = own.memory_max;
  if (own.pids_max) out.pids_max = own.pids_max;
  if (own.cpu_max) out.cpu_max = own.cpu_max;
  return out;
}

}  // namespace vumo::config
