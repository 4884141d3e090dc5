// Claude Code's start-up dialogs, read from the settled screen and answered there.
#include "apps/node/internal/adapters/cli/status/startup_screens.h"

#include <unicode/uchar.h>

#include <cstdlib>
#include <vector>

#include "packages/base/text.h"

namespace vumo::adapters::cli::status {
namespace {

// The words of a row, whatever spacing, colours, numbering or frames lie between them.
std::string compact(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    const char32_t r = DecodeRune(text.substr(i), &width);
    if (r != kInvalidRune && u_isalnum(static_cast<UChar32>(r))) {
      AppendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
    i += width;
  }
  return out;
}

bool contains(std::string_view s, std::string_view p) { return s.find(p) != s.npos; }

// What marks each dialog on screen, and its options: the one to choose and the other.
struct dialog {
  startupScreenKind kind;
  std::string_view title;  // words anywhere on the screen (the options may say enough)
  std::string_view wanted;
  std::string_view other;
};
constexpr dialog kDialogs[] = {
    {startupScreenKind::workspaceTrust, "", "yesitrustthisfolder", "noexit"},
    {startupScreenKind::bypassWarning, "bypasspermissionsmode", "yesiaccept", "noexit"},
};

}  // namespace

std::string_view startupScreenName(startupScreenKind kind) {
  switch (kind) {
    case startupScreenKind::workspaceTrust:
      return "workspace-trust";
    case startupScreenKind::bypassWarning:
      return "bypass-permissions";
    case startupScreenKind::none:
      break;
  }
  return "";
}

startupScreen findClaudeStartupScreen(std::string_view screen) {
  std::vector<std::string_view> rows;
  for (size_t start = 0; start < screen.size();) {
    size_t end = screen.find('\n', start);
    if (end == screen.npos) end = screen.size();
    rows.push_back(screen.substr(start, end - start));
    start = end + 1;
  }
  std::vector<std::string> words;
  std::string all;
  for (std::string_view row : rows) {
    words.push_back(compact(row));
    all += words.back();
  }
  for (const dialog& d : kDialogs) {
    if (!contains(all, d.title) || !contains(all, d.wanted)) continue;
    startupScreen found{.kind = d.kind};
    for (size_t i = 0; i < rows.size(); i++) {
      const bool wanted = contains(words[i], d.wanted);
      if (!wanted && !contains(words[i], d.other)) continue;
      if (wanted) found.wanted = static_cast<int>(i);
      if (TrimSpace(rows[i]).substr(0, 3) == "❯") found.selected = static_cast<int>(i);
    }
    if (found.wanted >= 0) return found;
  }
  return {};
}

void startupScreenAnswerer::Write(std::string_view chunk) {
  screen_.Write(chunk);
  const startupScreen now = findClaudeStartupScreen(screen_.Render());
  if (now.kind != current_.kind) answers_ = 0;
  current_ = now;
  if (now.kind != startupScreenKind::none) lastSeen_ = now.kind;
}

Result<std::string> startupScreenAnswerer::Answer() {
  if (!Pending()) return std::string();
  if (answers_++ >= kMaxAnswers) {
    return Errorf("the {} screen stayed after {} answers", startupScreenName(current_.kind),
                  kMaxAnswers);
  }
  // No selection marker in sight: nothing safe to press; the next settled screen decides.
  if (current_.selected < 0) return std::string();
  if (current_.selected == current_.wanted) return std::string("\r");
  const int moves = current_.wanted - current_.selected;
  std::string keys;
  for (int i = 0; i < std::abs(moves); i++) keys += moves > 0 ? "\x1b[B" : "\x1b[A";
  return keys;
}

}  // namespace vumo::adapters::cli::status
