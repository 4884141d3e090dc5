// The records that flow between the run core and the adapters. The core never hands a
// protocol message to an adapter: it converts the edge's messages into these records
// (convert.h) and the adapters' results back.
//
// Conventions of this package:
// - Record members are the wire fields' lower snake case names (`run_id` for RunID).
// - A value map is a JSON object (nlohmann::json, keys sorted); numbers that came from
//   the edge are doubles. Maps that may be absent (`policy`, `input`) are
//   std::optional<ValueMap>: nullopt is "absent", which readers treat as an empty map
//   unless they must tell the two apart (the one-shot CLI prompt does).
// - Text maps are std::map (keys sorted); an empty map and an absent one are the same.
// - Times are std::chrono::system_clock::time_point (nanosecond precision on Linux);
//   UnixNanos converts one to the wire's nanoseconds since the Unix epoch.
// - The three string types are plain std::string; the named constants below are the
//   values in use. Consumers accept and pass through any other event type.
//
// Records are plain values with no validation and no locking. Every member has a
// default, so designated initializers may name only the fields they set.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"

namespace vumo::runtime {

using ValueMap = nlohmann::json;
using TextMap = std::map<std::string, std::string>;
using Timestamp = std::chrono::system_clock::time_point;

// How an adapter treats the named conversation session of a run.
using SessionMode = std::string;
inline constexpr char kSessionModeCreateIfMissing[] = "create_if_missing";
inline constexpr char kSessionModeRequireExisting[] = "require_existing";

// The kind of a RuntimeEvent.
using EventType = std::string;
inline constexpr char kEventStart[] = "start";                     // first event of a run
inline constexpr char kEventDelta[] = "delta";                     // answer text piece
inline constexpr char kEventReasoningDelta[] = "reasoning_delta";  // reasoning text piece
inline constexpr char kEventComplete[] = "complete";               // last event: success
inline constexpr char kEventError[] = "error";                     // last event: failure
inline constexpr char kEventCancelled[] = "cancelled";             // last event: cancelled

// The kind of a node command. Empty stands for an unknown command.
using CommandType = std::string;
inline constexpr char kCommandUsageStatus[] = "usage_status";
inline constexpr char kCommandCapabilities[] = "capabilities";
inline constexpr char kCommandSessionList[] = "session_list";
inline constexpr char kCommandTransportStatus[] = "transport_status";
inline constexpr char kCommandOllamaAPI[] = "ollama_api";

// The session an empty session id stands for. Wherever the core records, reports,
// forwards or keys by a session id it uses SessionOrDefault; ExecutionSpec keeps the
// request's value unchanged and adapters apply the rule themselves when keying sessions.
inline constexpr char kDefaultSession[] = "default";
std::string SessionOrDefault(std::string_view session_id);

// The map, or an empty object when it is absent.
const ValueMap& MapOrEmpty(const std::optional<ValueMap>& m);

// Nanoseconds since the Unix epoch.
int64_t UnixNanos(Timestamp t);

// "run cancelled": returned (possibly wrapped) by Adapter::Execute when the run stopped
// because its context was cancelled. The core recognises it with Is.
const Error& ErrRunCancelled();

// A run as the edge asked for it.
struct RunRequest {
  std::string run_id{};      // unique among active runs
  std::string adapter{};     // instance key or type name
  std::string target{};      // CLI profile or model
  std::string session_id{};  // empty means "default"
  SessionMode session_mode{};
  bool background = false;  // the edge does not wait for completion
  std::string workspace{};  // passed through to the adapter
  std::optional<ValueMap> policy{};
  std::optional<ValueMap> input{};  // "prompt" is the common key
  int64_t timeout_sec = 0;          // below 1 means no limit
  TextMap metadata{};
};

// The resolved run an adapter executes: the fields of RunRequest, copied one to one.
// `adapter` keeps the name as the request gave it, not the resolved instance key.
struct ExecutionSpec {
  std::string run_id{};
  std::string adapter{};
  std::string target{};
  std::string session_id{};  // unchanged from the request: may be empty
  SessionMode session_mode{};
  bool background = false;
  std::string workspace{};
  std::optional<ValueMap> policy{};
  std::optional<ValueMap> input{};
  int64_t timeout_sec = 0;
  TextMap metadata{};
};

struct UsageStats {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
};

// One event of a run.
struct RuntimeEvent {
  std::string run_id{};
  EventType type{};
  std::string delta{};    // delta, reasoning_delta
  std::string message{};  // complete, cancelled
  std::string error{};    // error
  std::optional<UsageStats> usage{};
  TextMap metadata{};
  Timestamp timestamp{};  // set by the adapter when the event is created
};

// What an adapter instance offers.
struct Capabilities {
  std::string adapter_name{};  // the adapter's type name
  std::string instance_key{};  // may be empty
  std::vector<std::string> targets{};
  int64_t max_concurrency = 0;  // concurrent runs of this instance; 0 or less: no limit
};

// The usage limits of an agent CLI.
struct AgentUsageStatus {
  std::string raw_output{};
  std::string daily_limit{};
  std::string daily_reset_time{};
  std::string weekly_limit{};
  std::string weekly_reset_time{};
  TextMap metadata{};
};

// A node command handed to an adapter.
struct CommandRequest {
  std::string request_id{};
  CommandType type{};
  std::string adapter{};
  std::string target{};
  std::string session_id{};
  int64_t timeout_sec = 0;
  TextMap metadata{};
};

// An adapter's answer to a command.
struct CommandResponse {
  std::string request_id{};
  CommandType type{};
  std::string adapter{};
  std::string target{};
  std::string session_id{};
  std::optional<AgentUsageStatus> usage_status{};
  TextMap result{};
};

}  // namespace vumo::runtime
