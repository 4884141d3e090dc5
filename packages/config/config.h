// The node's own configuration file: the edge to dial, the registration token, the log
// settings and the metrics port. Everything about adapters arrives from the edge at
// registration, not from here. The `shutdown` section says how a stop treats runs still
// executing. The `cgroups` section says how the node contains what agent tools start, and
// what it lets them take.
//
// The file is YAML (extension yaml or yml) or JSON (json); keys match without regard to
// case at every level, unknown keys are ignored, scalars convert loosely (a quoted "9091"
// is a port, "1"/"true"/"yes" a true flag) and the environment is never consulted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "packages/base/resource_group.h"
#include "packages/base/result.h"
#include "packages/base/signal.h"  // Duration

namespace vumo::config {

// Dialing the edge again after the link is lost. Off by default: the node then serves on
// without a link until it is stopped. Durations read as the shutdown section's do.
struct ReconnectConf {
  bool Enabled = false;
  Duration InitialBackoff = std::chrono::seconds(1);  // the first pause; 0 or less: 1s
  Duration MaxBackoff = std::chrono::seconds(30);     // the longest pause; 0 or less: 30s
};

struct TransportConf {
  std::string EdgeAddr;  // host:port of the edge
  std::string Token;     // registration token; a secret, never printed
  ReconnectConf Reconnect;
};

struct LoggingConf {
  std::string Level;  // minimum log level
  bool Pretty = false;
  std::string Path;  // read and printed, used by nothing: logs go to standard error
};

struct MetricsConf {
  int Port = 0;  // metrics and health endpoint
};

struct ShutdownConf {
  // How long the first stop signal lets executing runs finish while new runs are refused;
  // 0 or less: runs are not awaited. Written as "30s", "2m" or "1m30s"; a bare number
  // counts seconds.
  Duration DrainTimeout = Duration::zero();
};

// How many runs each adapter type takes at once (0: no limit). The adapters' own
// capabilities give way to these, so an operator can size a node for its machine.
struct MaxConcurrencyConf {
  int Cli = 4;
  int Ollama = 4;
  int Vllm = 8;
  int Mock = 16;
};

struct AdaptersConf {
  MaxConcurrencyConf MaxConcurrency;
};

// How the node contains what agent tools start (`cgroups.mode`: "auto" uses a control
// group per run where the node can write one, else the process group; "required" refuses
// to start without them; "off" keeps to the process group) and what a run may take.
struct CgroupsConf {
  ContainmentMode Mode = ContainmentMode::kAuto;
  GroupLimits Cli;  // every process the CLI adapter starts, per run
  // By profile name as the edge names it (case kept); a profile's keys override Cli's.
  std::map<std::string, GroupLimits> Profiles;
};

// The limits a run of `profile` gets: the profile's keys over the CLI adapter's, key by key.
GroupLimits LimitsFor(const CgroupsConf& cgroups, const std::string& profile);

struct NodeConfig {
  TransportConf Transport;
  LoggingConf Logging;
  MetricsConf Metrics;
  ShutdownConf Shutdown;
  AdaptersConf Adapters;
  CgroupsConf Cgroups;
};

// The adapter limits by adapter type name ("cli", "ollama", "vllm", "mock").
std::map<std::string, int64_t> AdapterLimits(const AdaptersConf& adapters);

// The values a key takes when the file leaves it out (or sets it to null). Keys not named
// here default to empty, false or 0.
inline constexpr const char* kDefaultEdgeAddr = "localhost:9090";
inline constexpr const char* kDefaultLogLevel = "info";
inline constexpr int kDefaultMetricsPort = 9091;

// Files larger than this are refused rather than read whole.
inline constexpr size_t kMaxConfigFileSize = 1 << 20;

// Reads and decodes the configuration file at `path`. Fails with one line of text on a
// missing or unreadable file ("open <path>: no such file or directory"), an unsupported
// extension, a syntax error, a value that does not convert (naming its key), or a
// reconnect `max_backoff` below its `initial_backoff`, a negative adapter limit, a
// `cgroups.mode` other than auto, required or off, or a control-group limit out of range.
Result<NodeConfig> Load(const std::string& path);

// The configuration as YAML with two-space indentation, every section and key in record
// order, ending with a line feed. A non-empty token is written as a fixed mask that holds
// none of its characters; an empty one is written empty.
std::string ToMaskedYaml(const NodeConfig& cfg);

inline constexpr const char* kTokenMask = "********";

}  // namespace vumo::config
