// The adapter configuration records. The node has no adapter configuration of its own:
// these are filled from the edge's registration payload, either from an entry's typed
// message (vumo.CLIAdapterConfig, vumo.OllamaAdapterConfig, vumo.VllmAdapterConfig) or,
// when the entry carries none, from its untyped `settings` (a google.protobuf.Struct
// read as a JSON object, every number a double).
//
// Malformed untyped settings never fail: a value of the wrong kind leaves its field at
// the zero value, field by field. Records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vumo/runtime.pb.h"

namespace vumo::config {

// Output lines that end a persistent run at once.
struct CompletionMarkerConf {
  std::string Line;   // key "line": an exact line
  std::string Regex;  // key "regex": a pattern in RE2 syntax
  bool Empty() const { return Line.empty() && Regex.empty(); }
};

// A list that may be absent or present and empty; resumed conversations tell the two
// apart. A typed message's empty list reads as absent, since protobuf cannot say more.
using OptionalStrings = std::optional<std::vector<std::string>>;

// One CLI tool. The keys of untyped settings, the YAML keys and the fields of
// vumo.CLIProfileConfig are the lower snake case of these names.
struct CLIProfileConf {
  std::string Command;                // the program to start
  OptionalStrings Args;               // arguments for a new run or conversation
  OptionalStrings Env;                // NAME=value entries added to the node's environment
  bool Persistent = false;            // keep a long-lived session for the tool
  bool Terminal = false;              // a pseudo-terminal instead of pipes
  int64_t ResponseIdleTimeoutMS = 0;  // quiet time that ends a persistent run
  int64_t StartupIdleTimeoutMS = 0;   // quiet time that ends a session's start-up drain
  std::string OutputFormat;           // JSON-lines format: "stream-json", "codex-json", ...
  CompletionMarkerConf CompletionMarker;
  std::string Mode;            // executor choice: "codex-exec", "persistent-lazy", ...
  OptionalStrings ResumeArgs;  // arguments that continue an existing conversation
};

// Profiles by name; a profile name is a run's target.
using CLIProfiles = std::map<std::string, CLIProfileConf>;

struct CLIConf {
  bool Enabled = false;  // true whenever built from an adapter entry
  CLIProfiles Profiles;
};

struct OllamaConf {
  bool Enabled = false;  // true whenever built from an adapter entry
  std::string BaseURL;
  int64_t ContextSize = 0;
};

struct VllmConf {
  bool Enabled = false;  // true whenever built from an adapter entry
  std::string Endpoint;
};

// From an adapter entry: the typed message when the entry's oneof holds one of the
// matching kind, otherwise its settings (absent settings give an empty configuration).
CLIConf CLIConfFromEntry(const vumo::AdapterConfig& entry);
OllamaConf OllamaConfFromEntry(const vumo::AdapterConfig& entry);
VllmConf VllmConfFromEntry(const vumo::AdapterConfig& entry);

// From the typed messages. Each field maps one to one; empty lists read as absent, an
// absent completion marker as an empty one.
CLIProfileConf CLIProfileFromProto(const vumo::CLIProfileConfig& profile);
CLIConf CLIConfFromProto(const vumo::CLIAdapterConfig& cli);
OllamaConf OllamaConfFromProto(const vumo::OllamaAdapterConfig& ollama);
VllmConf VllmConfFromProto(const vumo::VllmAdapterConfig& vllm);

// From untyped settings (null for absent settings).
// - CLI: the object under "profiles"; members whose value is not an object are skipped.
//   Lists: a list value is present (non-string elements skipped), anything else absent.
//   The two _ms keys take any number, truncated toward zero.
// - Ollama: "base_url"; the context size from "context_size" when it is a number, else
//   from "num_ctx" when that is, else 0.
// - vLLM: "endpoint".
CLIProfileConf CLIProfileFromSettings(const nlohmann::json& profile);
CLIConf CLIConfFromSettings(const nlohmann::json& settings);
OllamaConf OllamaConfFromSettings(const nlohmann::json& settings);
VllmConf VllmConfFromSettings(const nlohmann::json& settings);

}  // namespace vumo::config
