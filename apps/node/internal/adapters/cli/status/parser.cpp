/*
 * Turns raw terminal output into one usage status and converts it for the runtime record and for
 * JSON. Parsing works on two texts made from the same bytes, a rendered screen and a cleaned
 * stream, and tries the tool parsers in a fixed order. An early match returns at once, so the
 * order decides which tool's reading wins.
 */
#include "apps/node/internal/adapters/cli/status/parser.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "apps/node/internal/terminal/screen.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli::status {
namespace {

// Usage screens are read on a screen larger than the probe's terminal, so nothing the
// tool drew is cut off.
constexpr int kParseRows = 60;
constexpr int kParseCols = 200;

// Each filled field adds one, giving 0 to 4; RawOutput and Metadata do not count.
int score(const UsageStatus& s) {
  return !s.DailyLimit.empty() + !s.DailyResetTime.empty() + !s.WeeklyLimit.empty() +
         !s.WeeklyResetTime.empty();
}

// The status with more limit fields filled; a tie goes to the rendered screen, which
// shows the panel as the tool last drew it. None when neither found anything.
const UsageStatus* pickMoreComplete(const UsageStatus& visible, const UsageStatus& raw) {
  const int v = score(visible);
  const int r = score(raw);
  if (v == 0 && r == 0) return nullptr;
  return r > v ? &raw : &visible;
}

}  // namespace

UsageStatus ParseStatusOutput(std::string_view raw) {
  std::string visible = terminal::renderVisibleScreen(raw, kParseRows, kParseCols);
  std::string cleaned = terminal::cleanANSI(raw);

  UsageStatus visibleStatus{.RawOutput = visible};
  UsageStatus rawStatus{.RawOutput = cleaned};
  // The two views fill separate statuses so their scores can be compared; the return values are
  // not needed.
  parseClaudeUsage(visibleStatus, visible);
  parseClaudeUsage(rawStatus, cleaned);
  if (const UsageStatus* pick = pickMoreComplete(visibleStatus, rawStatus)) return *pick;

  // The rendered screen is tried only if the cleaned stream fails. Both write to rawStatus, so
  // RawOutput stays the cleaned stream either way.
  if (parseClaudeStatus(rawStatus, cleaned) || parseClaudeStatus(rawStatus, visible)) {
    return rawStatus;
  }

  const bool quota = parseAntigravityQuota(rawStatus, cleaned);
  if (!parseAntigravityModelUsage(rawStatus, cleaned)) {
    parseAntigravityModelUsage(rawStatus, visible);
  }
  // Codex is the last resort, tried only when there is neither a quota nor a model count.
  if (!quota && !rawStatus.Metadata.contains("model_usage_count")) {
    parseCodexUsage(rawStatus, cleaned);
  }
  return rawStatus;
}

std::optional<runtime::AgentUsageStatus> ToRuntime(const UsageStatus* status) {
  if (status == nullptr) return std::nullopt;
  return runtime::AgentUsageStatus{
      .raw_output = status->RawOutput,
      .daily_limit = status->DailyLimit,
      .daily_reset_time = status->DailyResetTime,
      .weekly_limit = status->WeeklyLimit,
      .weekly_reset_time = status->WeeklyResetTime,
      .metadata = runtime::TextMap(status->Metadata.begin(), status->Metadata.end()),
  };
}

nlohmann::json ToJSON(const UsageStatus& status) {
  nlohmann::json out = {{"raw_output", status.RawOutput}};
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  put("daily_limit", status.DailyLimit);
  put("daily_reset_time", status.DailyResetTime);
  put("weekly_limit", status.WeeklyLimit);
  put("weekly_reset_time", status.WeeklyResetTime);
  if (!status.Metadata.empty()) out["metadata"] = status.Metadata;
  return out;
}

std::string remainingPercent(std::string_view used) {
  if (!used.empty() && used.back() == '%') used.remove_suffix(1);
  used = TrimSpace(used);
  double value = 0;
  auto [end, ec] =
      std::from_chars(used.data(), used.data() + used.size(), value, std::chars_format::fixed);
  // The whole text must be consumed: "12abc" parses as 12 but stops early, so it is returned as
  // text. The finite check rejects "nan" and "inf", which from_chars accepts.
  if (used.empty() || ec != std::errc() || end != used.data() + used.size() ||
      !std::isfinite(value)) {
    return std::string(used);
  }
  const double remaining = std::max(0.0, 100.0 - value);
  // The input's form picks the precision: 30 gives "70%", 33.3 gives "66.7%".
  if (value == std::floor(value)) return fmt::format("{:.0f}%", remaining);
  return fmt::format("{:.1f}%", remaining);
}

}  // namespace vumo::adapters::cli::status
