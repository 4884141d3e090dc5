// Codex: the "5h limit:" and "Weekly limit:" lines of its "/status" box, each a bar
// closed by "]", the tool's own figure up to its "%", and "(resets <time>)"; and the
// script that brings that box up.
#include "apps/node/internal/adapters/cli/status/parser.h"
#include "apps/node/internal/adapters/cli/status/probe.h"
#include "apps/node/internal/adapters/cli/status/screen.h"
#include "apps/node/internal/adapters/cli/status/status.h"
#include "apps/node/internal/adapters/cli/status/textmatch.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli::status {
namespace {

const RE2& dailyLimitRegex() {
  static const RE2 re(R"(5h limit:.*?\]\s*([^%\n]+%)[^\(]*\(resets\s+([^\)]+)\))");
  return re;
}
const RE2& weeklyLimitRegex() {
  static const RE2 re(R"(Weekly limit:.*?\]\s*([^%\n]+%)[^\(]*\(resets\s+([^\)]+)\))");
  return re;
}

// The figure is kept as the tool printed it: Codex already says whether it counts what
// is used or what is left.
bool readLimit(const RE2& re, std::string_view text, std::string& limit, std::string& reset) {
  auto groups = firstMatch(re, text);
  if (groups.empty()) return false;
  limit = std::string(TrimSpace(groups[1]));
  reset = std::string(TrimSpace(groups[2]));
  return true;
}

}  // namespace

bool parseCodexUsage(UsageStatus& status, std::string_view text) {
  const bool daily = readLimit(dailyLimitRegex(), text, status.DailyLimit, status.DailyResetTime);
  const bool weekly =
      readLimit(weeklyLimitRegex(), text, status.WeeklyLimit, status.WeeklyResetTime);
  if (daily) status.Metadata["daily_label"] = "5h limit";
  if (weekly) status.Metadata["weekly_label"] = "Weekly limit";
  return daily || weekly;
}

}  // namespace vumo::adapters::cli::status

// The Codex script: start without the alternate screen, pass the update prompt if one
// shows, ask for "/status" (twice when the box asks for a refresh), quit.

namespace vumo::adapters::cli::status {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Older Codex screens showed "Tip:" or "model:" once ready; today's start screen shows
// neither, only "Ask Codex to do anything" and "? for shortcuts".
constexpr std::string_view kCodexReady =
    R"((Tip:|model:|Ask Codex to do anything|\? for shortcuts))";
constexpr std::string_view kCodexUpdate = "Update available!|Press enter to continue";
constexpr std::string_view kCodexFirstStatus =
    "(?:refresh requested.*run /status again|Weekly limit:)";
constexpr std::string_view kCodexSecondStatus = "Weekly limit:";
constexpr auto kCodexWait = seconds(15);

}  // namespace

Result<UsageStatus> CodexChecker::Check(const Context& ctx) {
  auto started = probe::start(ctx, command_, {"--no-alt-screen"});
  if (!started.ok()) return started.error();
  probe& p = **started;

  Result<std::string> first = p.waitForAny(
      {makeWaitPattern("ready", kCodexReady), makeWaitPattern("update", kCodexUpdate)}, kCodexWait);
  if (!first.ok()) return Wrap(first.error(), "codex startup failed");
  if (*first == "update") {
    p.typeText("2\r");
    if (Error err = p.waitFor(kCodexReady, kCodexWait)) {
      return Wrap(err, "codex startup failed after skipping update prompt");
    }
  }

  p.typeText("\025/status\r");
  if (Error err = p.waitFor(kCodexFirstStatus, kCodexWait)) {
    return Wrap(err, "failed waiting for first status");
  }
  const std::string cleaned = cleanANSI(p.output());
  if (cleaned.find("refresh requested") != std::string::npos &&
      cleaned.find("Weekly limit:") == std::string::npos) {
    p.pause(seconds(2));
    p.typeText("\025/status\r");
    p.clearOutput();
    if (Error err = p.waitFor(kCodexSecondStatus, kCodexWait)) {
      return Wrap(err, "failed waiting for second status");
    }
  }

  p.pause(milliseconds(500));
  p.drain();
  p.typeText("/exit\r");
  p.pause(milliseconds(500));
  return ParseStatusOutput(p.output());
}

}  // namespace vumo::adapters::cli::status
