/*
 * Translates in three directions: run requests into records, run events out to the wire, and node
 * commands in with their answers out. RunEventFromRuntimeEvent is FillRunEvent applied to a fresh
 * message, so both give the same wire form. FillRunEvent mends invalid UTF-8 itself, while
 * CommandResponseToProto copies texts as they are and relies on a later KeepValidUTF8 call. The
 * functions share no mutable state; the command table is constant and serves both lookup
 * directions.
 */
#include "apps/node/internal/runtime/convert.h"

#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "packages/base/dynamic.h"
#include "packages/base/text.h"

namespace vumo::runtime {
namespace {

struct CommandTypeEntry {
  const char* text;
  vumo::NodeCommandType wire;
};

// One row serves both directions. The array size must match the number of rows: a spare slot would
// hold a null text, which CommandTypeToProto cannot compare with a string_view.
constexpr std::array<CommandTypeEntry, 5> kCommandTypes = {{
    {kCommandUsageStatus, vumo::NODE_COMMAND_TYPE_USAGE_STATUS},
    {kCommandCapabilities, vumo::NODE_COMMAND_TYPE_CAPABILITIES},
    {kCommandSessionList, vumo::NODE_COMMAND_TYPE_SESSION_LIST},
    {kCommandTransportStatus, vumo::NODE_COMMAND_TYPE_TRANSPORT_STATUS},
    {kCommandOllamaAPI, vumo::NODE_COMMAND_TYPE_OLLAMA_API},
}};

// Protobuf string fields must hold UTF-8: an edge drops a whole message with one that
// does not. Every outgoing event and command reply passes here, so no path can send one;
// a byte that is not part of a character becomes U+FFFD.
void keepValid(std::string* s) {
  if (!IsValidUTF8(*s)) *s = ToValidUTF8(*s);
}

void keepValid(google::protobuf::Map<std::string, std::string>* m) {
  // Keys cannot be changed in place, and erasing or inserting during the walk would disturb the
  // iteration, so bad keys are noted first and replaced afterwards. Values can be mended at once
  // because that leaves the map's structure alone.
  std::vector<std::pair<std::string, std::string>> badKeys;
  for (auto& [key, value] : *m) {
    keepValid(&value);
    if (!IsValidUTF8(key)) badKeys.emplace_back(key, ToValidUTF8(key));
  }
  for (auto& [bad, good] : badKeys) {
    // The value is moved out before the erase destroys it. If two keys mend to the same text, one
    // entry remains, holding the value written last.
    std::string value = std::move((*m)[bad]);
    m->erase(bad);
    (*m)[good] = std::move(value);
  }
}

TextMap TextMapFromProto(const google::protobuf::Map<std::string, std::string>& m) {
  return TextMap(m.begin(), m.end());
}

// Adds to what `to` already holds and overwrites equal keys; it does not clear, so a caller
// reusing a message must empty the map first.
void TextMapToProto(const TextMap& from, google::protobuf::Map<std::string, std::string>* to) {
  for (const auto& [key, value] : from) {
    (*to)[key] = value;
  }
}

}  // namespace

SessionMode SessionModeFromProto(int mode) {
  return mode == vumo::RUN_SESSION_MODE_REQUIRE_EXISTING ? kSessionModeRequireExisting
                                                         : kSessionModeCreateIfMissing;
}

// Takes a plain int so that numbers the enum does not name can be looked up too; they fall through
// to the empty type.
CommandType CommandTypeFromProto(int type) {
  for (const auto& entry : kCommandTypes) {
    if (entry.wire == type) return entry.text;
  }
  return {};
}

vumo::NodeCommandType CommandTypeToProto(std::string_view type) {
  for (const auto& entry : kCommandTypes) {
    if (type == entry.text) return entry.wire;
  }
  return vumo::NODE_COMMAND_TYPE_UNSPECIFIED;
}

RunRequest RunRequestFromProto(const vumo::RunRequest& req) {
  RunRequest out;
  out.run_id = req.run_id();
  out.adapter = req.adapter();
  out.target = req.target();
  out.session_id = req.session_id();
  out.session_mode = SessionModeFromProto(req.session_mode());
  out.background = req.background();
  out.workspace = req.workspace();
  // The presence checks keep "absent" apart from "present but empty": an unset Struct leaves
  // nullopt, an empty one becomes an empty object.
  if (req.has_policy()) out.policy = StructToJson(req.policy());
  if (req.has_input()) out.input = StructToJson(req.input());
  out.timeout_sec = req.timeout_sec();
  out.metadata = TextMapFromProto(req.metadata());
  return out;
}

// Copied by hand: a field added to both records must be added here as well, or adapters see its
// default.
ExecutionSpec ToExecutionSpec(const RunRequest& req) {
  ExecutionSpec out;
  out.run_id = req.run_id;
  out.adapter = req.adapter;
  out.target = req.target;
  out.session_id = req.session_id;
  out.session_mode = req.session_mode;
  out.background = req.background;
  out.workspace = req.workspace;
  out.policy = req.policy;
  out.input = req.input;
  out.timeout_sec = req.timeout_sec;
  out.metadata = req.metadata;
  return out;
}

vumo::RunEvent RunEventFromRuntimeEvent(const RuntimeEvent& ev, std::string_view session_id,
                                        bool background, std::string_view node_id) {
  vumo::RunEvent out;
  // The string made by SessionOrDefault lives until the end of this statement, so the view passed
  // on stays valid for the whole call.
  FillRunEvent(ev, SessionOrDefault(session_id), background, node_id, out);
  return out;
}

void FillRunEvent(const RuntimeEvent& ev, std::string_view session_id, bool background,
                  std::string_view node_id, vumo::RunEvent& out) {
  // A text the field holds already was checked when it was set: a sink's message keeps
  // its run, type, session and node (and, on a delta, its empty message and error) event
  // after event, so only what changed is copied and checked. A field that was mended
  // holds the mended text, differs from the next event's, and is set and mended again.
  auto set = [](const std::string& now, std::string_view value, auto field) {
    if (now == value) return;
    // The mutable accessor is reached through a callback, so an unchanged field is only read.
    // Assigning into the existing string lets it reuse its buffer.
    std::string* s = field();
    s->assign(value);
    keepValid(s);
  };
  set(out.run_id(), ev.run_id, [&] { return out.mutable_run_id(); });
  set(out.type(), ev.type, [&] { return out.mutable_type(); });
  set(out.delta(), ev.delta, [&] { return out.mutable_delta(); });
  set(out.message(), ev.message, [&] { return out.mutable_message(); });
  set(out.error(), ev.error, [&] { return out.mutable_error(); });
  set(out.session_id(), session_id, [&] { return out.mutable_session_id(); });
  set(out.node_id(), node_id, [&] { return out.mutable_node_id(); });
  // Presence follows the optional, not the counts: reported zeros still create the usage message.
  // The else branch is needed for a reused message, which would otherwise repeat the counts of an
  // earlier event.
  if (ev.usage) {
    auto* usage = out.mutable_usage();
    usage->set_input_tokens(static_cast<int32_t>(ev.usage->input_tokens));
    usage->set_output_tokens(static_cast<int32_t>(ev.usage->output_tokens));
  } else {
    out.clear_usage();
  }
  // Most events carry no metadata; an empty map is left as it is.
  if (!out.metadata().empty()) out.mutable_metadata()->clear();
  // The map is empty at this point, so keys from an earlier event, mended ones included, cannot
  // survive into this one.
  if (!ev.metadata.empty()) {
    TextMapToProto(ev.metadata, out.mutable_metadata());
    keepValid(out.mutable_metadata());
  }
  out.set_timestamp(UnixNanos(ev.timestamp));
  out.set_background(background);
}

CommandRequest CommandRequestFromProto(const vumo::NodeCommandRequest& req) {
  CommandRequest out;
  out.request_id = req.request_id();
  out.type = CommandTypeFromProto(req.type());
  out.adapter = req.adapter();
  out.target = req.target();
  // The default session is applied here, unlike in RunRequestFromProto, which keeps an empty id.
  out.session_id = SessionOrDefault(req.session_id());
  out.timeout_sec = req.timeout_sec();
  out.metadata = TextMapFromProto(req.metadata());
  return out;
}

void KeepValidUTF8(vumo::NodeCommandResponse& reply) {
  for (std::string* s :
       {reply.mutable_request_id(), reply.mutable_adapter(), reply.mutable_target(),
        reply.mutable_session_id(), reply.mutable_error()}) {
    keepValid(s);
  }
  keepValid(reply.mutable_result());
  // The check must come before mutable_usage_status(), which would create the message and make a
  // reply without usage appear to have one.
  if (reply.has_usage_status()) {
    auto* status = reply.mutable_usage_status();
    for (std::string* s : {status->mutable_raw_output(), status->mutable_daily_limit(),
                           status->mutable_daily_reset_time(), status->mutable_weekly_limit(),
                           status->mutable_weekly_reset_time()}) {
      keepValid(s);
    }
    keepValid(status->mutable_metadata());
  }
}

vumo::NodeCommandResponse CommandResponseToProto(const CommandResponse& resp) {
  vumo::NodeCommandResponse out;
  out.set_request_id(resp.request_id);
  out.set_type(CommandTypeToProto(resp.type));
  out.set_adapter(resp.adapter);
  out.set_target(resp.target);
  out.set_session_id(resp.session_id);
  // The wire message is touched only when the answer has a status, so has_usage_status() on the
  // reply tells the two cases apart.
  if (resp.usage_status) {
    const AgentUsageStatus& status = *resp.usage_status;
    auto* wire = out.mutable_usage_status();
    wire->set_raw_output(status.raw_output);
    wire->set_daily_limit(status.daily_limit);
    wire->set_daily_reset_time(status.daily_reset_time);
    wire->set_weekly_limit(status.weekly_limit);
    wire->set_weekly_reset_time(status.weekly_reset_time);
    TextMapToProto(status.metadata, wire->mutable_metadata());
  }
  TextMapToProto(resp.result, out.mutable_result());
  return out;
}

}  // namespace vumo::runtime
