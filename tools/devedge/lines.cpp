/*
 * Formats run events and command replies as single lines of key=value fields, and maps command
 * names to their types and back. Each line starts with fixed fields, and addField and addMap
 * append optional ones, leaving out what is empty. Free text goes through Quote, while run ids,
 * event types and map keys are written as they are. Nothing is kept between calls.
 */
#include "tools/devedge/lines.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "packages/base/text.h"

namespace vumo::devedge {

namespace {

// Read in both directions, by CommandTypeFromName and CommandTypeName; the first match wins, so a
// name or type listed twice would hide its later entry.
constexpr std::pair<std::string_view, vumo::NodeCommandType> kCommandTypes[] = {
    {"usage_status", vumo::NODE_COMMAND_TYPE_USAGE_STATUS},
    {"capabilities", vumo::NODE_COMMAND_TYPE_CAPABILITIES},
    {"session_list", vumo::NODE_COMMAND_TYPE_SESSION_LIST},
    {"transport_status", vumo::NODE_COMMAND_TYPE_TRANSPORT_STATUS},
    {"ollama_api", vumo::NODE_COMMAND_TYPE_OLLAMA_API},
};

void addField(std::string& line, std::string_view key, const std::string& value) {
  if (!value.empty()) line += fmt::format(" {}={}", key, Quote(value));
}

// " key={k1=\"v1\" k2=\"v2\"}" in key order; nothing for an empty map.
template <typename Map>
void addMap(std::string& line, std::string_view key, const Map& entries) {
  // A protobuf map has no fixed iteration order, so the entries are copied into a sorted map to
  // give the same line each time.
  std::map<std::string, std::string> sorted(entries.begin(), entries.end());
  if (sorted.empty()) return;
  line += fmt::format(" {}={{", key);
  bool first = true;
  for (const auto& [k, v] : sorted) {
    line += fmt::format("{}{}={}", first ? "" : " ", k, Quote(v));
    first = false;
  }
  line += "}";
}

}  // namespace

std::string RunEventLine(const vumo::RunEvent& ev) {
  std::string line = fmt::format("[run-event] run_id={} type={}", ev.run_id(), ev.type());
  if (ev.type() == "start") {
    line += fmt::format(" node_id={} session_id={}", Quote(ev.node_id()), Quote(ev.session_id()));
    if (ev.background()) line += " background=true";
  }
  addField(line, "delta", ev.delta());
  addField(line, "message", ev.message());
  addField(line, "error", ev.error());
  // Tested by presence, not value, so usage of zero tokens still prints as usage=0/0.
  if (ev.has_usage()) {
    line += fmt::format(" usage={}/{}", ev.usage().input_tokens(), ev.usage().output_tokens());
  }
  addMap(line, "metadata", ev.metadata());
  return line;
}

std::string CommandReplyLine(const vumo::NodeCommandResponse& res) {
  std::string line = fmt::format("[command-reply] request_id={} type={}", Quote(res.request_id()),
                                 CommandTypeName(res.type()));
  addField(line, "adapter", res.adapter());
  addField(line, "error", res.error());
  addMap(line, "result", res.result());
  if (res.has_usage_status()) {
    const vumo::AgentUsageStatus& usage = res.usage_status();
    addField(line, "usage", usage.raw_output());
    addField(line, "daily_limit", usage.daily_limit());
    addField(line, "daily_reset_time", usage.daily_reset_time());
    addField(line, "weekly_limit", usage.weekly_limit());
    addField(line, "weekly_reset_time", usage.weekly_reset_time());
    addMap(line, "usage_metadata", usage.metadata());
  }
  return line;
}

std::optional<vumo::NodeCommandType> CommandTypeFromName(std::string_view name) {
  for (const auto& [n, t] : kCommandTypes) {
    if (n == name) return t;
  }
  return std::nullopt;
}

std::string CommandTypeName(vumo::NodeCommandType type) {
  for (const auto& [n, t] : kCommandTypes) {
    if (t == type) return std::string(n);
  }
  // A type without a name prints as its number, which CommandTypeFromName does not take back.
  return std::to_string(static_cast<int>(type));
}

// loadTally counts only events that pass here; a run ending with any other type would never count
// as ended.
bool IsFinalEvent(const vumo::RunEvent& ev) {
  return ev.type() == "complete" || ev.type() == "error" || ev.type() == "cancelled";
}

}  // namespace vumo::devedge
