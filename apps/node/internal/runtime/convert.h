// Conversions between the edge protocol messages and the runtime records. The core
// performs them: run requests on arrival, run events in the sink, node commands and
// their answers in the command path.
#pragma once

#include <string>
#include <string_view>

#include "apps/node/internal/runtime/records.h"
#include "vumo/runtime.pb.h"

namespace vumo::runtime {

// Wire value 2 is "require_existing"; every other value, known or not, is
// "create_if_missing".
SessionMode SessionModeFromProto(int mode);

// The command table: 1..5 to "usage_status" .. "ollama_api"; 0 and unknown values to
// the empty CommandType, which (like any unknown text) maps back to 0.
CommandType CommandTypeFromProto(int type);
vumo::NodeCommandType CommandTypeToProto(std::string_view type);

// Copies the request; policy and input become value maps (numbers as doubles), and an
// absent Struct gives an absent map. The session id is kept as sent.
RunRequest RunRequestFromProto(const vumo::RunRequest& req);

// A field-by-field copy.
ExecutionSpec ToExecutionSpec(const RunRequest& req);

// The wire form of one event, stamped by the sink with the run's session ("default"
// for an empty one), background flag and the node id. Every text is valid UTF-8: bytes
// outside a character become U+FFFD. Usage is present only when the
// event has it, each count narrowed to 32 bits.
vumo::RunEvent RunEventFromRuntimeEvent(const RuntimeEvent& ev, std::string_view session_id,
                                        bool background, std::string_view node_id);

// The same wire form written over every field of `out`, keeping its text buffers: a sink
// that reuses one message per run copies each streamed delta without allocating. The
// session id is taken as given (already "default" when the request named none).
void FillRunEvent(const RuntimeEvent& ev, std::string_view session_id, bool background,
                  std::string_view node_id, vumo::RunEvent& out);

// Copies the command; an empty session id becomes "default".
CommandRequest CommandRequestFromProto(const vumo::NodeCommandRequest& req);

// Makes every text of a command reply valid UTF-8 (bytes outside a character become
// U+FFFD); the command path applies it to each reply it sends.
void KeepValidUTF8(vumo::NodeCommandResponse& reply);

// The answer's wire form, without `error` (the command path sets it from a failure).
vumo::NodeCommandResponse CommandResponseToProto(const CommandResponse& resp);

}  // namespace vumo::runtime
