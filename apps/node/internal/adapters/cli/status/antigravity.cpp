// Antigravity: the quota line of its "/usage" screen and the per-model lines of its
// "/model" screen, and the script that shows both.
#include <fmt/format.h>

#include <array>

#include "apps/node/internal/adapters/cli/status/parser.h"
#include "apps/node/internal/adapters/cli/status/probe.h"
#include "apps/node/internal/adapters/cli/status/status.h"
#include "apps/node/internal/adapters/cli/status/textmatch.h"
#include "packages/base/line_splitter.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli::status {
namespace {

// Group 1 is the figure without its "%", group 2 the text up to the closing parenthesis: "40% used
// (Limit resets in 2h)" gives "40" and "2h".
const RE2& antigravityUsedQuotaRegex() {
  static const RE2 re(R"((?i)(\d+(?:\.\d+)?)%\s+used\s+\(Limit resets in ([^)]+)\))");
  return re;
}
// Carries no reset time, so a match here leaves the daily reset empty.
const RE2& antigravitySimpleQuotaRegex() {
  static const RE2 re(R"((?is)\bquota\s+(\d+(?:\.\d+)?)%\s+used\b)");
  return re;
}
const RE2& antigravityLimitReachedRegex() {
  static const RE2 re(R"((?i)Limit reached,\s*resets in ([^\n]+))");
  return re;
}
const RE2& antigravityUsageLimitRegex() {
  static const RE2 re(R"((?i)Usage limit:\s*([0-9][0-9,]*))");
  return re;
}
// Meant for one trimmed line. The first group is greedy and takes the name together with its bar;
// whitespace must stand between the bar and the figure.
const RE2& antigravityModelLineRegex() {
  static const RE2 re(R"((?i)^(.*)\s+(\d+(?:\.\d+)?)%\s+Resets:\s*(.*)$)");
  return re;
}

struct modelUsage {
  std::string name;
  std::string usedPercent;
  std::string reset;
};

// The model's name is what precedes its usage bar.
std::string antigravityModelNameFromUsagePrefix(std::string_view prefix) {
  static constexpr std::array<std::string_view, 14> kBar = {"▬", "━", "─", "█", "░", "#", "▉",
                                                            "▊", "▋", "▌", "▍", "▎", "▏", "■"};
  prefix = TrimSpace(prefix);
  size_t cut = prefix.size();
  // A bar character that is absent yields npos, which never lowers the cut, so a prefix without a
  // bar is kept whole. A prefix that starts with a bar gives an empty name, and the caller drops
  // that line.
  for (std::string_view bar : kBar) cut = std::min(cut, prefix.find(bar));
  return std::string(TrimSpace(prefix.substr(0, cut)));
}

}  // namespace

// Nothing is written to `status` until one of the three quota forms has matched, so a false return
// leaves it untouched. A "Usage limit:" figure alone is not enough.
bool parseAntigravityQuota(UsageStatus& status, std::string_view text) {
  std::string used;
  std::string reset;
  if (auto g = firstMatch(antigravityUsedQuotaRegex(), text); !g.empty()) {
    used = std::string(g[1]) + "%";
    reset = std::string(TrimSpace(g[2]));
  } else if (auto g = firstMatch(antigravityLimitReachedRegex(), text); !g.empty()) {
    used = "100%";
    reset = std::string(TrimSpace(g[1]));
  } else if (auto g = firstMatch(antigravitySimpleQuotaRegex(), text); !g.empty()) {
    used = std::string(g[1]) + "%";
  } else {
    return false;
  }
  status.Metadata["daily_label"] = "Daily quota";
  // The daily limit goes through remainingPercent, while "used_percent" below keeps the figure as
  // it was read.
  status.DailyLimit = remainingPercent(used);
  status.DailyResetTime = reset;
  status.Metadata["used_percent"] = used;
  if (auto g = firstMatch(antigravityUsageLimitRegex(), text); !g.empty()) {
    status.Metadata["usage_limit"] = std::string(TrimSpace(g[1]));
  }
  return true;
}

bool parseAntigravityModelUsage(UsageStatus& status, std::string_view text) {
  const std::string lower = asciiLower(text);
  // The last heading wins, so a screen drawn several times is read from its latest copy. Offsets
  // found in the lowered copy index the original text, so lowering must keep every byte in its
  // place.
  const size_t at = lower.rfind("model usage");
  if (at == std::string::npos) return false;
  const size_t from = at + std::string_view("model usage").size();
  size_t to = lower.find("(press esc", from);
  if (to == std::string::npos) to = text.size();
  const auto lines = SplitLines(text.substr(from, to - from));

  std::vector<modelUsage> models;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = TrimSpace(lines[i]);
    if (line.empty() || line.find('%') == std::string_view::npos ||
        asciiLower(line).find("resets:") == std::string::npos) {
      continue;
    }
    auto g = firstMatch(antigravityModelLineRegex(), line);
    if (g.empty()) continue;
    // "Pro ██░░ 42% Resets: 5:00 PM" becomes name "Pro", used "42%" and reset "5:00 PM".
    modelUsage m{antigravityModelNameFromUsagePrefix(g[1]), std::string(TrimSpace(g[2])) + "%",
                 std::string(TrimSpace(g[3]))};
    if (m.name.empty()) continue;
    // A reset time that wrapped onto the next line continues in parentheses there.
    if (m.reset.find(')') == std::string::npos && i + 1 < lines.size()) {
      const std::string_view next = TrimSpace(lines[i + 1]);
      if (!next.empty() && next.front() == '(') {
        // "5:00 PM" followed by "(3h)" becomes "5:00 PM (3h)"; the outer trim removes the leading
        // space when the first part is empty.
        m.reset = std::string(TrimSpace(m.reset + " " + std::string(next)));
        ++i;
      }
    }
    // A repeated name replaces the earlier entry in place, so the count covers distinct names and
    // the order of first appearance stays.
    auto same = std::find_if(models.begin(), models.end(),
                             [&](const modelUsage& o) { return o.name == m.name; });
    if (same != models.end()) {
      *same = std::move(m);
    } else {
      models.push_back(std::move(m));
    }
  }
  if (models.empty()) return false;

  // Indexes run from 0 to the count less one: two models fill "model_usage_0_name" and
  // "model_usage_1_name". The reset key is left out when no reset was read.
  status.Metadata["model_usage_count"] = std::to_string(models.size());
  for (size_t i = 0; i < models.size(); ++i) {
    const std::string prefix = fmt::format("model_usage_{}", i);
    status.Metadata[prefix + "_name"] = models[i].name;
    status.Metadata[prefix + "_used_percent"] = models[i].usedPercent;
    if (!models[i].reset.empty()) status.Metadata[prefix + "_reset"] = models[i].reset;
  }
  return true;
}

}  // namespace vumo::adapters::cli::status

namespace vumo::adapters::cli::status {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kAgyReady = "for shortcuts|Type your message";
// Also matches a screen that reports no calls yet, so that the wait ends there instead of running
// to its timeout.
constexpr std::string_view kAgyUsage =
    R"((?i)Usage limit:|Limit reached|No API calls have been made|\d+(?:\.\d+)?%\s+used|\bquota\b)";
constexpr std::string_view kAgyModelUsage = "(?i)Model usage";
constexpr auto kAgyWait = seconds(20);

}  // namespace

// Each wait after a command looks only at what came after the command began to be
// typed, so an earlier screen cannot answer it.
Result<UsageStatus> AntigravityChecker::Check(const Context& ctx) {
  auto started = probe::start(ctx, command_, {"--dangerously-skip-permissions"});
  if (!started.ok()) return started.error();
  probe& p = **started;

  // Offset 0 searches everything since the start, as no command has been typed yet.
  if (auto r = p.waitForAny({makeWaitPattern("ready", kAgyReady)}, kAgyWait, 0); !r.ok()) {
    return Wrap(r.error(), "antigravity startup failed");
  }
  p.pause(milliseconds(300));
  size_t offset = p.outputLength();
  p.typeText("\025/usage\r");
  if (auto r = p.waitForAny({makeWaitPattern("usage", kAgyUsage)}, kAgyWait, offset); !r.ok()) {
    return Wrap(r.error(), "failed waiting for antigravity /usage output");
  }

  p.pause(milliseconds(300));
  offset = p.outputLength();
  p.typeText("\025/model\r");
  // The model screen is optional: the quota alone is an answer.
  if (auto r = p.waitForAny({makeWaitPattern("model-usage", kAgyModelUsage)}, kAgyWait, offset);
      !r.ok() && ctx.Done()) {
    // Only an ended context stops the check here; a plain timeout goes on to the quit keys.
    return ctx.Err();
  }

  p.pause(milliseconds(500));
  p.drain();
  // Escape comes first to leave the open screen, then Ctrl-U clears the input line, so that
  // "/quit" is typed on its own.
  p.typeText("\33");
  p.pause(milliseconds(100));
  p.typeText("\025");
  p.pause(milliseconds(100));
  p.typeText("/quit\r");
  p.pause(milliseconds(300));
  // Parses the output as a whole, so the quota and model screens can both contribute to one
  // result.
  return ParseStatusOutput(p.output());
}

}  // namespace vumo::adapters::cli::status
