/*
 * Builds adapter records from a registration entry along one of two routes. The FromEntry
 * functions pick the typed message when the entry holds the matching kind and otherwise turn its
 * settings into JSON. The settings route reads each value through small accessors that check its
 * kind and fall back to a zero or absent value, so nothing here reports an error. The two sources
 * are never merged.
 */
#include "packages/config/adapter_conf.h"

#include <cmath>
#include <limits>
#include <utility>

#include "packages/base/dynamic.h"

namespace vumo::config {
namespace {

using json = nlohmann::json;

OptionalStrings listFromProto(const google::protobuf::RepeatedPtrField<std::string>& list) {
  // Maps an empty repeated field to absent, so both routes give the same kind of value for a list
  // nobody filled in.
  if (list.empty()) return std::nullopt;
  return std::vector<std::string>(list.begin(), list.end());
}

// The member `key` of `obj`, or nullptr when `obj` is not an object or lacks it.
const json* member(const json& obj, const char* key) {
  // The pointer refers into `obj`, so it is valid only while `obj` lives and is not changed.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string stringAt(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool boolAt(const json& obj, const char* key) {
  const json* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// A number truncated toward zero. Values past the int64 range saturate and NaN reads as
// 0, so no setting can make the conversion undefined.
int64_t truncate(const json& v) {
  // Unsigned values need their own branch because nlohmann also counts them as integers, and a
  // plain cast would turn large ones negative: 18446744073709551615 gives the int64 maximum
  // instead.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return u > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();  // signed only, unsigned is above
  double d = std::trunc(v.get<double>());
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  // The bound is strict because -2^63 is itself a valid int64. Only values below it saturate, as
  // -1e300 does.
  if (d < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Absent is kept apart from 0 so that callers can choose a fallback key or a default of their own.
std::optional<int64_t> numberAt(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return truncate(*v);
}

// A list value is present, possibly empty, with its non-string elements skipped; a
// missing key or any other kind is absent.
OptionalStrings listAt(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

json settingsOf(const vumo::AdapterConfig& entry) {
  // Without settings this is JSON null. The accessors find no members in it, so the record comes
  // out enabled but otherwise empty.
  return entry.has_settings() ? StructToJson(entry.settings()) : json();
}

}  // namespace

CLIConf CLIConfFromEntry(const vumo::AdapterConfig& entry) {
  // Presence alone decides: a typed message with no fields set still wins, and the settings are
  // then ignored.
  return entry.has_cli() ? CLIConfFromProto(entry.cli()) : CLIConfFromSettings(settingsOf(entry));
}

OllamaConf OllamaConfFromEntry(const vumo::AdapterConfig& entry) {
  return entry.has_ollama() ? OllamaConfFromProto(entry.ollama())
                            : OllamaConfFromSettings(settingsOf(entry));
}

VllmConf VllmConfFromEntry(const vumo::AdapterConfig& entry) {
  return entry.has_vllm() ? VllmConfFromProto(entry.vllm())
                          : VllmConfFromSettings(settingsOf(entry));
}

CLIProfileConf CLIProfileFromProto(const vumo::CLIProfileConfig& p) {
  CLIProfileConf conf;
  conf.Command = p.command();
  conf.Args = listFromProto(p.args());
  conf.Env = listFromProto(p.env());
  conf.Persistent = p.persistent();
  conf.Terminal = p.terminal();
  conf.ResponseIdleTimeoutMS = p.response_idle_timeout_ms();
  conf.StartupIdleTimeoutMS = p.startup_idle_timeout_ms();
  conf.OutputFormat = p.output_format();
  if (p.has_completion_marker()) {
    conf.CompletionMarker = {p.completion_marker().line(), p.completion_marker().regex()};
  }
  conf.Mode = p.mode();
  conf.ResumeArgs = listFromProto(p.resume_args());
  return conf;
}

CLIConf CLIConfFromProto(const vumo::CLIAdapterConfig& cli) {
  CLIConf conf{.Enabled = true, .Profiles = {}};
  // The protobuf map has no fixed order; copying into std::map makes iteration go by profile name.
  for (const auto& [name, profile] : cli.profiles()) {
    conf.Profiles.emplace(name, CLIProfileFromProto(profile));
  }
  return conf;
}

OllamaConf OllamaConfFromProto(const vumo::OllamaAdapterConfig& ollama) {
  return {.Enabled = true, .BaseURL = ollama.base_url(), .ContextSize = ollama.context_size()};
}

VllmConf VllmConfFromProto(const vumo::VllmAdapterConfig& vllm) {
  return {.Enabled = true, .Endpoint = vllm.endpoint()};
}

CLIProfileConf CLIProfileFromSettings(const json& p) {
  CLIProfileConf conf;
  conf.Command = stringAt(p, "command");
  conf.Args = listAt(p, "args");
  conf.Env = listAt(p, "env");
  conf.Persistent = boolAt(p, "persistent");
  conf.Terminal = boolAt(p, "terminal");
  conf.ResponseIdleTimeoutMS = numberAt(p, "response_idle_timeout_ms").value_or(0);
  conf.StartupIdleTimeoutMS = numberAt(p, "startup_idle_timeout_ms").value_or(0);
  conf.OutputFormat = stringAt(p, "output_format");
  if (const json* marker = member(p, "completion_marker"); marker && marker->is_object()) {
    // A marker of the wrong kind, or one with no usable text, ends up with both strings empty, so
    // Empty() holds just as for a missing marker.
    conf.CompletionMarker = {stringAt(*marker, "line"), stringAt(*marker, "regex")};
  }
  conf.Mode = stringAt(p, "mode");
  conf.ResumeArgs = listAt(p, "resume_args");
  return conf;
}

CLIConf CLIConfFromSettings(const json& settings) {
  CLIConf conf{.Enabled = true, .Profiles = {}};
  const json* profiles = member(settings, "profiles");
  if (!profiles || !profiles->is_object()) return conf;
  for (const auto& [name, profile] : profiles->items()) {
    // An empty object still creates a profile with every field at zero, while a string or number
    // under a name creates none.
    if (profile.is_object()) conf.Profiles.emplace(name, CLIProfileFromSettings(profile));
  }
  return conf;
}

OllamaConf OllamaConfFromSettings(const json& settings) {
  std::optional<int64_t> size = numberAt(settings, "context_size");
  // The second key is consulted only when the first is not a number. A context_size of 0 is a
  // number, so it wins over num_ctx.
  if (!size) size = numberAt(settings, "num_ctx");
  return {
      .Enabled = true, .BaseURL = stringAt(settings, "base_url"), .ContextSize = size.value_or(0)};
}

VllmConf VllmConfFromSettings(const json& settings) {
  return {.Enabled = true, .Endpoint = stringAt(settings, "endpoint")};
}

}  // namespace vumo::config
