// Claude Code's start-up dialogs as the released tool drew them (testdata), and the keys a
// settled screen gets.
#include "apps/node/internal/adapters/cli/status/startup_screens.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace vumo::adapters::cli::status {
namespace {

std::string recording(const std::string& name) {
  std::ifstream in(std::string(VUMO_STATUS_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The recorded trust screen up to the Enter that answered it.
std::string trustScreen() {
  std::string raw = recording("claude-trust-screen.raw");
  return raw.substr(0, raw.find("Claude Code didn't start"));
}

TEST(StartupScreens, RecordedTrustScreenGetsADownThenEnter) {
  for (auto [rows, cols] : {std::pair{80, 240}, std::pair{40, 120}}) {
    startupScreenAnswerer dialogs(rows, cols);
    dialogs.Write(trustScreen());
    ASSERT_TRUE(dialogs.Pending()) << rows;
    EXPECT_EQ(dialogs.LastSeen(), startupScreenKind::workspaceTrust);
    auto keys = dialogs.Answer();
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(*keys, "\x1b[B") << "\"No, exit\" comes selected: move down to \"Yes\"";

    // The tool draws the selection on "Yes"; only then is Enter pressed.
    dialogs.Write(
        "\x1b[2J\x1b[HQuick safety check\r\n   No, exit\r\n \xe2\x9d\xaf Yes, I trust this "
        "folder\r\n");
    keys = dialogs.Answer();
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(*keys, "\r");

    // The dialog goes: nothing more is pending, and it counts as passed.
    dialogs.Write("\x1b[2J\x1b[H\xe2\x9d\xaf ");
    EXPECT_FALSE(dialogs.Pending());
    EXPECT_TRUE(dialogs.Passed());
  }
}

// A redraw that selects "No, exit" again is answered again; a dialog that never goes gives
// up, naming itself.
TEST(StartupScreens, RedrawnDialogIsAnsweredAgainWithinABound) {
  startupScreenAnswerer dialogs(80, 240);
  const std::string screen = trustScreen();
  for (int i = 0; i < startupScreenAnswerer::kMaxAnswers; i++) {
    dialogs.Write(screen);
    auto keys = dialogs.Answer();
    ASSERT_TRUE(keys.ok()) << i;
    EXPECT_EQ(*keys, "\x1b[B") << i;
  }
  dialogs.Write(screen);
  auto keys = dialogs.Answer();
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().message(), "the workspace-trust screen stayed after 8 answers");
}

TEST(StartupScreens, FindsEachDialogOnARenderedScreen) {
  struct {
    std::string screen;
    startupScreenKind kind;
    int wanted, selected;
  } cases[] = {
      {"Quick safety check\n\xe2\x9d\xaf No, exit\n  Yes, I trust this folder\n",
       startupScreenKind::workspaceTrust, 2, 1},
      {" \xe2\x9d\xaf 1. Yes, I trust this folder\n   2. No, exit\n",
       startupScreenKind::workspaceTrust, 0, 0},
      {"WARNING: Claude Code running in Bypass Permissions mode\n\n\xe2\x9d\xaf 1. No, exit\n"
       "  2. Yes, I accept\n",
       startupScreenKind::bypassWarning, 3, 2},
      {"\xe2\x9d\xaf Try \"write a test\"\n? for shortcuts\n", startupScreenKind::none, -1, -1},
  };
  for (const auto& c : cases) {
    startupScreen found = findClaudeStartupScreen(c.screen);
    EXPECT_EQ(found.kind, c.kind) << c.screen;
    EXPECT_EQ(found.wanted, c.wanted) << c.screen;
    EXPECT_EQ(found.selected, c.selected) << c.screen;
  }
}

}  // namespace
}  // namespace vumo::adapters::cli::status
