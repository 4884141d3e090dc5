// What the development edge prints: one readable line per run event, command reply and
// link change, so a person (or a test) can follow a node from the edge's side.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vumo/runtime.pb.h"

namespace vumo::devedge {

// "[run-event] run_id=r1 type=delta delta=\"echo: \"": the type's own fields only, text
// quoted; usage as "usage=<input>/<output>"; the node id and session on "start"; any
// metadata (a terminal event's cost) as "metadata={k=\"v\" ...}" in key order.
std::string RunEventLine(const vumo::RunEvent& ev);

// "[command-reply] request_id=c1 type=capabilities adapter=\"mock\" error=\"\" result={...}"
// with the result entries in key order; a usage status adds its raw output ("usage"), its
// non-empty limit and reset fields and "usage_metadata={...}" in key order.
std::string CommandReplyLine(const vumo::NodeCommandResponse& res);

// The command type for its lower-case name ("capabilities", "transport_status",
// "usage_status", "session_list", "ollama_api"); none for any other name.
std::optional<vumo::NodeCommandType> CommandTypeFromName(std::string_view name);
std::string CommandTypeName(vumo::NodeCommandType type);

// True for the event types that end a run: "complete", "error", "cancelled".
bool IsFinalEvent(const vumo::RunEvent& ev);

}  // namespace vumo::devedge
