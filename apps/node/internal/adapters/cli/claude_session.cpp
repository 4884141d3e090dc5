// Claude Code in a persistent terminal session: its start-up screens, its answer filter,
// its session-limit screen and the prompt typed again after a ready screen.
#include "apps/node/internal/adapters/cli/claude_session.h"

#include <cctype>

#include "apps/node/internal/adapters/cli/status/startup_screens.h"
#include "apps/node/internal/terminal/screen.h"
#include "packages/base/line_splitter.h"

namespace vumo::adapters::cli {
namespace {

// The start-up quiet time of a Claude terminal profile that names none.
constexpr auto kClaudeStartupQuiet = std::chrono::milliseconds(1500);
// Claude Code always draws its screen before it reads a key, but a large program started
// on a busy machine may take seconds to draw anything: a quiet time counted from the
// start would then end the drain before the first screen, and the first prompt would be
// typed into the start-up dialogs.
constexpr auto kClaudeFirstOutputWait = std::chrono::seconds(20);
// The screen a persistent terminal session has (terminal/session.h's default size).
constexpr int kScreenRows = 80;
constexpr int kScreenCols = 240;

bool contains(std::string_view s, std::string_view p) { return s.find(p) != s.npos; }

// The words of a screen, whatever spacing, colours or frames it puts between them.
std::string compactTerminalText(std::string_view text) {
  return normalizeClaudePromptEchoText(cleanClaudeTerminalOutput(text));
}

// Claude Code's start-up dialogs, answered once the screen has settled.
class claudeStartupTool : public persistentTool {
 public:
  claudeStartupTool(sessionKey key, config::CLIProfileConf profile, observability::LoggerPtr logger)
      : persistentTool(std::move(key), std::move(profile)), logger_(std::move(logger)) {}

  void startupOutput(std::string_view chunk) override { dialogs_.Write(chunk); }
  bool startupScreenPending() const override { return dialogs_.Pending(); }
  Duration startupSettle() const override { return status::kStartupScreenSettle; }

  // Sends the keys for the dialog on the settled screen: arrows towards the wanted option,
  // or Enter once the screen shows it selected. A failed write is tried again at the next
  // settled screen.
  Error answerStartup(terminal::Session& child) override {
    const status::startupScreenKind kind = dialogs_.LastSeen();
    const bool trust = kind == status::startupScreenKind::workspaceTrust;
    Result<std::string> keys = dialogs_.Answer();
    if (!keys.ok()) return keys.error();
    if (keys->empty()) return Error();
    const bool enter = *keys == "\r";
    if (Error err = child.WriteInput(Context::Background(), *keys)) {
      logger_->Warn(trust ? "cli adapter: accept claude workspace trust"
                          : "cli adapter: accept claude bypass warning",
                    {{"target", key_.target}, {"error", err.message()}});
    } else if (enter) {
      logger_->Info(trust ? "cli adapter: accepted claude workspace trust"
                          : "cli adapter: accepted claude bypass warning",
                    {{"target", key_.target}});
    } else {
      logger_->Debug(
          "cli adapter: moved claude start-up selection",
          {{"target", key_.target}, {"screen", std::string(status::startupScreenName(kind))}});
    }
    return Error();
  }

  // A failed start names the start-up dialog it stopped at (or last passed), so that the
  // operator sees which screen of the tool's the start ended on.
  Error startupFailure(const Error& err) const override {
    if (dialogs_.LastSeen() == status::startupScreenKind::none) return err;
    return Wrapf(err, "claude start-up stopped {} the {} screen: {}",
                 dialogs_.Pending() ? "at" : "after",
                 status::startupScreenName(dialogs_.LastSeen()), err.message());
  }

 protected:
  const observability::LoggerPtr logger_;

 private:
  status::startupScreenAnswerer dialogs_{kScreenRows, kScreenCols};
};

class claudeSessionTool final : public claudeStartupTool {
 public:
  using claudeStartupTool::claudeStartupTool;

  // Without a drain the first prompt would be typed into a start-up dialog.
  Duration startupQuiet(Duration configured) const override {
    return configured == Duration::zero() ? Duration(kClaudeStartupQuiet) : configured;
  }
  Duration startupFirstOutputWait() const override { return kClaudeFirstOutputWait; }

  // The answer already on screen from an earlier run is the baseline, never handed out
  // again.
  std::unique_ptr<persistentOutputFilter> newFilter(std::string_view prompt,
                                                    terminal::Session& child) override {
    const std::string baseline = latestClaudeAssistantMessageFromCleanOutput(
                                     cleanClaudeTerminalOutput(child.Snapshot().Tail))
                                     .text;
    return newClaudeTUIOutputFilter(prompt, baseline);
  }

  std::string sessionEndMessage(terminal::Session& child) override {
    return claudeTerminalCancelMessage(child.Snapshot().Tail);
  }

  // The answer has not begun: a prompt typed while the tool was still drawing its ready
  // screen can be lost, so it is typed once more when the screen is ready.
  whenQuiet quiet(persistentOutputFilter& filter, terminal::Session& child, int retyped) override {
    if (filter.HasOutput()) return whenQuiet::complete;
    if (retyped == 0 && claudeScreenHasInputPrompt(terminal::RenderVisibleScreen(
                            child.Snapshot().Tail, kScreenRows, kScreenCols))) {
      logger_->Info("cli adapter: replaying claude prompt after ready screen",
                    {{"target", key_.target}, {"session", key_.sessionID}});
      return whenQuiet::retype;
    }
    return whenQuiet::wait;
  }
};

}  // namespace

std::unique_ptr<persistentTool> newClaudeSessionTool(const sessionKey& key,
                                                     const config::CLIProfileConf& profile,
                                                     observability::LoggerPtr logger) {
  return std::make_unique<claudeSessionTool>(key, profile, std::move(logger));
}

std::unique_ptr<persistentTool> newClaudeStartupTool(const sessionKey& key,
                                                     const config::CLIProfileConf& profile,
                                                     observability::LoggerPtr logger) {
  return std::make_unique<claudeStartupTool>(key, profile, std::move(logger));
}

bool shouldAcceptClaudeWorkspaceTrust(std::string_view startupOutput) {
  std::string c = compactTerminalText(startupOutput);
  return contains(c, "quicksafetycheckisthisaproject") && contains(c, "yesitrustthisfolder");
}

bool shouldAcceptClaudeBypassWarning(std::string_view startupOutput) {
  std::string c = compactTerminalText(startupOutput);
  return contains(c, "claudecoderunninginbypasspermissionsmode") && contains(c, "yesiaccept");
}

std::string claudeTerminalCancelMessage(std::string_view tail) {
  std::string c = compactTerminalText(tail);
  if (contains(c, "youvehityoursessionlimit")) {
    std::string clean = cleanClaudeTerminalOutput(tail);
    for (std::string_view row : SplitLines(clean)) {
      // White space collapsed to single spaces, compared without regard to case.
      std::string line;
      for (char ch : row) {
        bool space = ch == ' ' || ch == '\t';
        if (space && (line.empty() || line.back() == ' ')) continue;
        line += space ? ' ' : ch;
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      std::string lower = line;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (contains(lower, "session limit")) return line;
    }
    return "Claude session limit reached";
  }
  if (contains(c, "stopandwaitforlimittoreset") && contains(c, "upgradeyourplan")) {
    return "Claude session limit reached; upgrade was not selected";
  }
  return "";
}

}  // namespace vumo::adapters::cli
