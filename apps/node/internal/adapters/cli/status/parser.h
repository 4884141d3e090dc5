// Usage status parsing: turns what an agent tool printed on its status screen into the
// short-window and weekly limits the edge routes by.
//
// The raw terminal output is read two ways, as the rendered 60 x 200 screen and as the
// cleaned stream (screen.h), and each tool's parser runs on whichever view suits it:
// Claude Code's usage panel and status panel, Codex's "/status" box, Antigravity's
// "/usage" quota and "/model" per-model usage. All functions here are pure, keep no state
// and are safe to call from any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "apps/node/internal/runtime/records.h"

namespace vumo::adapters::cli::status {

// One reading of a tool's usage limits.
struct UsageStatus {
  std::string RawOutput{};  // the text it was parsed from (rendered screen or cleaned stream)
  // The short-window limit: a remaining share such as "75%" (Claude Code, Antigravity) or
  // the tool's own figure (Codex).
  std::string DailyLimit{};
  std::string DailyResetTime{};                   // when that limit resets, as printed
  std::string WeeklyLimit{};                      // the weekly limit, same forms
  std::string WeeklyResetTime{};                  // when the weekly limit resets
  std::map<std::string, std::string> Metadata{};  // labels and tool-specific details
};

// Parses a tool's raw terminal output. Always returns a status: when nothing is
// recognised only RawOutput (the cleaned stream) is set.
UsageStatus ParseStatusOutput(std::string_view raw);

// The record sent to the edge: the five texts and a copy of the metadata.
std::optional<runtime::AgentUsageStatus> ToRuntime(const UsageStatus* status);
inline runtime::AgentUsageStatus ToRuntime(const UsageStatus& status) {
  return *ToRuntime(&status);
}

// The JSON form (raw_output, daily_limit, ...); every field but raw_output is left out
// when empty.
nlohmann::json ToJSON(const UsageStatus& status);

// The remaining share for a used percentage: "25%" gives "75%", "42.5%" gives "57.5%",
// anything above 100 gives "0%"; text that is not a number comes back trimmed, without
// its "%".
std::string remainingPercent(std::string_view used);

// The per-tool parsers. Each fills `status` from `text` and returns true when it found
// something; they never clear what another parser wrote.
bool parseClaudeUsage(UsageStatus& status, std::string_view text);
bool parseClaudeStatus(UsageStatus& status, std::string_view text);
bool parseCodexUsage(UsageStatus& status, std::string_view text);
bool parseAntigravityQuota(UsageStatus& status, std::string_view text);
bool parseAntigravityModelUsage(UsageStatus& status, std::string_view text);

}  // namespace vumo::adapters::cli::status
