// Codex: the "5h limit:" and "Weekly limit:" lines of its "/status" box, each a bar
// closed by "]", the tool's own figure up to its "%", and "(resets <time>)"; and the
// script that brings that box up.
#include "apps/node/internal/adapters/cli/status/parser.h"
#include "apps/node/internal/adapters/cli/status/probe.h"
#include "apps/node/internal/adapters/cli/status/status.h"
#include "apps/node/internal/adapters/cli/status/textmatch.h"
#include "apps/node/internal/terminal/screen.h"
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
// Today's box is headed "Session status" and lists "Token usage:" and "Limits:"; a login
// by API key has no limit lines in it at all.
constexpr std::string_view kCodexFirstStatus =
    "(?:refresh requested.*run /status again|Weekly limit:|Session status|Token usage:|"
    "Limits:)";
constexpr std::string_view kCodexLimitLine = "(?:5h limit:|Weekly limit:)";
// How long a box without limit lines is watched for them to arrive.
constexpr auto kCodexLimitWait = seconds(2);
constexpr std::string_view kCodexSecondStatus = "Weekly limit:";
constexpr auto kCodexWait = seconds(15);
// A command typed while the tool still settles can be lost. On its very first start
// Codex installs its background server, and commands typed for several seconds after its
// start screen (longer on a busy machine) are lost: a command that brought nothing is
// typed again every kCodexRetypeAfter, for up to kCodexFirstStatusWait in all.
constexpr auto kCodexRetypeAfter = seconds(3);
constexpr auto kCodexFirstStatusWait = seconds(30);
// A command typed before Codex's background server is up waits under "Waiting for
// startup" (a key typed meanwhile cancels it); a cold start on a busy machine has been
// seen to take longer than kCodexWait.
constexpr std::string_view kCodexStartingUp = "Waiting for startup";
constexpr auto kCodexStartupWait = seconds(45);
// Keys that arrive in one burst read to Codex as a paste, and an Enter inside a paste
// becomes part of the text: the command is typed, and Enter follows once the burst is over.
constexpr auto kCodexEnterAfter = milliseconds(300);

void typeCommand(probe& p, std::string_view command) {
  p.typeText("\025" + std::string(command));
  p.pause(kCodexEnterAfter);
  p.typeText("\r");
}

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

  // Its first screen shows the input line while the header still says "loading", and
  // keys typed then are lost; the screen is ready once that word has gone.
  const auto until = Clock::now() + kCodexWait;
  while (terminal::renderVisibleScreen(p.output(), probe::kRows, probe::kCols).find("loading") !=
         std::string::npos) {
    if (p.nextChunk(until) != probe::next::kChunk) {
      return Wrap(Errorf("timeout waiting for {}", "the end of loading"), "codex startup failed");
    }
  }
  p.pause(milliseconds(500));
  // A command that brought nothing is typed again (Ctrl-U first clears what is left of
  // it). One that waits for the tool's start-up is not lost, and typing again would
  // cancel it: it is waited for.
  const std::vector<waitPattern> firstStatus = {makeWaitPattern("status", kCodexFirstStatus),
                                                makeWaitPattern("starting", kCodexStartingUp)};
  const auto statusBy = Clock::now() + kCodexFirstStatusWait;
  typeCommand(p, "/status");
  Result<std::string> seen = p.waitForAny(firstStatus, kCodexRetypeAfter);
  while (!seen.ok()) {
    if (p.context().Done() || seen.error().Is(ErrEOF()) ||
        Clock::now() + kCodexRetypeAfter > statusBy) {
      return Wrap(seen.error(), "failed waiting for first status");
    }
    typeCommand(p, "/status");
    seen = p.waitForAny(firstStatus, kCodexRetypeAfter);
  }
  if (*seen == "starting") {
    if (Error err = p.waitFor(kCodexFirstStatus, kCodexStartupWait)) {
      return Wrap(err, "failed waiting for first status");
    }
  }
  const std::string cleaned = terminal::cleanANSI(p.output());
  if (cleaned.find("refresh requested") != std::string::npos &&
      cleaned.find("Weekly limit:") == std::string::npos) {
    p.pause(seconds(2));
    typeCommand(p, "/status");
    p.clearOutput();
    if (Error err = p.waitFor(kCodexSecondStatus, kCodexWait)) {
      return Wrap(err, "failed waiting for second status");
    }
  }

  // A box without limit lines yet: they may follow its heading; when they do not, the
  // box is the answer as it stands.
  if (Error err = p.waitFor(kCodexLimitLine, kCodexLimitWait); err && p.context().Done()) {
    return Wrap(err, "failed waiting for first status");
  }

  p.pause(milliseconds(500));
  p.drain();
  // Escape closes the box, which would otherwise take the keys of "/exit".
  p.typeText("\33");
  p.pause(milliseconds(100));
  typeCommand(p, "/exit");
  p.pause(milliseconds(500));
  UsageStatus status = ParseStatusOutput(p.output());
  if (status.DailyLimit.empty() && status.WeeklyLimit.empty()) {
    status.Metadata["status_kind"] = "codex";
    status.Metadata["limits_reported"] = "false";
  }
  return status;
}

}  // namespace vumo::adapters::cli::status
