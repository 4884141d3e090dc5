// Claude Code: its usage panel ("Current session" and "Current week" sections with a
// used percentage and a reset line) and its "/status" panel (version, session, model...),
// and the script that opens them.
#include <unicode/uchar.h>

#include <array>
#include <utility>

#include "apps/node/internal/adapters/cli/status/parser.h"
#include "apps/node/internal/adapters/cli/status/probe.h"
#include "apps/node/internal/adapters/cli/status/status.h"
#include "apps/node/internal/adapters/cli/status/textmatch.h"
#include "packages/base/line_splitter.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli::status {
namespace {

const RE2& claudeSessionHeaderRegex() {
  static const RE2 re(R"((?i)Current\s+session\b)");
  return re;
}
const RE2& claudeWeekHeaderRegex() {
  static const RE2 re(R"((?i)Current\s+week\b(?:\s*\(all\s+models\))?)");
  return re;
}
const RE2& claudePayloadRegex() {
  static const RE2 re(R"((?is)(\d+(?:\.\d+)?)%\s+used.*?Resets\s+([^\n]+))");
  return re;
}

struct Payload {
  std::string used;
  std::string reset;
};

// Tries the sections opened by `headers` from the last to the first; a section runs from
// the end of its header to the nearest following header of the other kind (`stops`), so
// the week's figures are never read as the session's. The first section with a payload
// gives the result.
std::optional<Payload> findPayload(std::string_view text,
                                   const std::vector<std::pair<size_t, size_t>>& headers,
                                   const std::vector<std::pair<size_t, size_t>>& stops) {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    const size_t begin = it->second;
    size_t end = text.size();
    for (const auto& stop : stops) {
      if (stop.first >= begin) {
        end = stop.first;
        break;
      }
    }
    auto groups = firstMatch(claudePayloadRegex(), text.substr(begin, end - begin));
    if (!groups.empty()) {
      return Payload{std::string(groups[1]), std::string(TrimSpace(groups[2]))};
    }
  }
  return std::nullopt;
}

// The status panel's keys: the label lower-cased with everything but letters dropped, and
// the metadata key its value is stored under.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kStatusKeys = {{
    {"version", "claude_status_version"},
    {"sessionname", "claude_status_session_name"},
    {"sessionid", "claude_status_session_id"},
    {"cwd", "claude_status_cwd"},
    {"loginmethod", "claude_status_login_method"},
    {"organization", "claude_status_organization"},
    {"email", "claude_status_email"},
    {"model", "claude_status_model"},
    {"mcpservers", "claude_status_mcp_servers"},
}};

std::string normalizeClaudeStatusKey(std::string_view label) {
  std::string key;
  for (size_t i = 0; i < label.size();) {
    size_t width = 1;
    const char32_t r = DecodeRune(label.substr(i), &width);
    i += width;
    if (r == kInvalidRune || !u_isalpha(static_cast<UChar32>(r))) continue;
    AppendUtf8(key, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
  }
  return key;
}

}  // namespace

bool parseClaudeUsage(UsageStatus& status, std::string_view text) {
  const auto sessions = matchSpans(claudeSessionHeaderRegex(), text);
  const auto weeks = matchSpans(claudeWeekHeaderRegex(), text);
  if (auto p = findPayload(text, sessions, weeks)) {
    status.Metadata["daily_label"] = "Current session";
    status.DailyLimit = remainingPercent(p->used + "%");
    status.DailyResetTime = p->reset;
  }
  if (auto p = findPayload(text, weeks, sessions)) {
    status.Metadata["weekly_label"] = "Current week";
    status.WeeklyLimit = remainingPercent(p->used + "%");
    status.WeeklyResetTime = p->reset;
  }
  return !status.DailyLimit.empty() || !status.WeeklyLimit.empty();
}

bool parseClaudeStatus(UsageStatus& status, std::string_view text) {
  const std::string lower = asciiLower(text);
  if (lower.find("claudecode") == std::string::npos &&
      lower.find("claude code") == std::string::npos) {
    return false;
  }
  bool stored = false;
  for (std::string_view line : SplitLines(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = normalizeClaudeStatusKey(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (value.empty()) continue;
    for (const auto& [label, metaKey] : kStatusKeys) {
      if (key == label) {
        status.Metadata[std::string(metaKey)] = std::string(value);
        stored = true;
        break;
      }
    }
  }
  if (stored) status.Metadata["status_kind"] = "claude";
  return stored;
}

}  // namespace vumo::adapters::cli::status

namespace vumo::adapters::cli::status {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kClaudeReady = "for shortcuts|/effort|Welcome back|Try /";
constexpr std::string_view kClaudePanel =
    R"((?i)Version\s*:|Session\s*ID\s*:|Login\s+method\s*:|Current\s+session|Current\s+week|Esc\s+to\s+cancel|d\s+to\s+day)";
constexpr auto kClaudeWait = seconds(20);
constexpr auto kCollectIdle = milliseconds(1500);
constexpr auto kCollectLimit = seconds(10);

bool hasBothLimits(std::string_view output) {
  const UsageStatus s = ParseStatusOutput(output);
  return !s.DailyLimit.empty() && !s.WeeklyLimit.empty();
}

// Collects the panel until both limits parse, the tool falls quiet for the idle limit,
// or the overall limit passes. Fails only when the output or the context ends.
Error collectPanel(probe& p) {
  const auto now = Clock::now();
  const auto overall = now + kCollectLimit;
  auto idle = now + kCollectIdle;
  while (!hasBothLimits(p.output())) {
    switch (p.nextChunk(std::min(idle, overall))) {
      case probe::next::kChunk:
        idle = Clock::now() + kCollectIdle;
        break;
      case probe::next::kTimeout:
        return Error();
      case probe::next::kEnd:
        return ErrEOF();
      case probe::next::kCancelled:
        return p.context().Err();
    }
  }
  return Error();
}

}  // namespace

Result<UsageStatus> ClaudeChecker::Check(const Context& ctx) {
  auto started = probe::start(ctx, command_, {});
  if (!started.ok()) return started.error();
  probe& p = **started;

  // A folder the tool does not trust yet (and the bypass-permissions warning) puts a
  // dialog before the ready screen; the probe passes it as a persistent session does.
  if (auto r = p.waitPastStartupScreens({makeWaitPattern("ready", kClaudeReady)}, kClaudeWait);
      !r.ok()) {
    return Wrap(r.error(), "claude startup failed");
  }
  p.pause(milliseconds(500));
  p.typeText("\025/status\r");
  if (auto r = p.waitForAny({makeWaitPattern("status-panel", kClaudePanel)}, kClaudeWait);
      !r.ok()) {
    return Wrap(r.error(), "claude /status output did not open");
  }

  if (Error err = collectPanel(p)) {
    // The tool went away or the check was cancelled mid-panel: what was seen still counts.
    UsageStatus partial = ParseStatusOutput(p.output());
    if (!TrimSpace(partial.RawOutput).empty()) return partial;
    return Wrap(err, "failed waiting for status output");
  }

  p.pause(milliseconds(500));
  p.drain();
  p.typeText("\33");
  p.pause(milliseconds(100));
  p.typeText("\025");
  p.pause(milliseconds(100));
  p.typeText("/exit\r");
  p.pause(milliseconds(500));
  return ParseStatusOutput(p.output());
}

}  // namespace vumo::adapters::cli::status
