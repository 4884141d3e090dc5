// Claude Code's start-up screens: the dialogs that stand between starting the tool and
// its ready input line (the workspace-trust dialog, the bypass-permissions warning), and
// how they are answered, for persistent sessions and usage probes alike.
//
// A dialog is read from the rendered screen, never from the stream: the tool draws it,
// then may draw it again a moment later with its default selection afresh, and a key sent
// while it is still drawing is lost. So a dialog is answered only once the output has
// been quiet for kStartupScreenSettle, and the answer depends on that settled screen: the
// arrow keys that move the selection to the wanted option, or Enter when the screen shows
// that option selected. The dialog then redraws (or goes), and the next settled screen is
// read again; a dialog answered too often without going away gives up.
//
// Not safe for concurrent use: one answerer belongs to one start-up.
#pragma once

#include <string>
#include <string_view>

#include "apps/node/internal/terminal/screen.h"
#include "packages/base/result.h"
#include "packages/base/signal.h"

namespace vumo::adapters::cli::status {

// How long the output must be quiet before a dialog on screen counts as drawn for good.
inline constexpr Duration kStartupScreenSettle = std::chrono::milliseconds(500);

enum class startupScreenKind { none, workspaceTrust, bypassWarning };

// A dialog on a rendered screen: which one, the row of the option to choose, and the row
// the selection marker "❯" is on (-1 when not seen).
struct startupScreen {
  startupScreenKind kind = startupScreenKind::none;
  int wanted = -1;
  int selected = -1;
};

// The dialog a rendered screen shows, if any.
startupScreen findClaudeStartupScreen(std::string_view screen);

// "workspace-trust", "bypass-permissions", or "" for none.
std::string_view startupScreenName(startupScreenKind kind);

// Answers the dialogs of one start-up, fed the tool's output chunk by chunk.
class startupScreenAnswerer {
 public:
  // The most keys sent to one dialog before giving up on it.
  static constexpr int kMaxAnswers = 8;

  startupScreenAnswerer(int rows, int cols) : screen_(rows, cols) {}

  void Write(std::string_view chunk);
  // Whether the screen, as of the last chunk, shows a dialog waiting for an answer.
  bool Pending() const { return current_.kind != startupScreenKind::none; }
  // The keys for the dialog on the (settled) screen: arrows towards the wanted option, or
  // "\r" when it is selected. Fails naming the dialog once it was answered kMaxAnswers
  // times without going away.
  Result<std::string> Answer();
  // The last dialog seen, answered or not (none when there was none).
  startupScreenKind LastSeen() const { return lastSeen_; }
  // Whether a dialog was seen and then left the screen.
  bool Passed() const { return lastSeen_ != startupScreenKind::none && !Pending(); }

 private:
  terminal::VirtualScreen screen_;
  startupScreen current_;
  startupScreenKind lastSeen_ = startupScreenKind::none;
  int answers_ = 0;  // keys sent to the dialog now showing
};

}  // namespace vumo::adapters::cli::status
