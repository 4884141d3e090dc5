// What the node reads off Claude Code's terminal screens in a persistent session.
#include "apps/node/internal/adapters/cli/claude_session.h"

#include <gtest/gtest.h>

namespace vumo::adapters::cli {
namespace {

TEST(ClaudeSession, StartupAndSessionLimitScreens) {
  // The colour codes, the doubled space and the line break are gone from the result, while the
  // middle dot (bytes c2 b7) stays.
  EXPECT_EQ(claudeTerminalCancelMessage("\x1b[1mYou've  hit your session limit\x1b[0m "
                                        "\xc2\xb7 resets 3pm\r\n"),
            "You've hit your session limit · resets 3pm");
  // Both "limit" and "session" occur here, but not as the expected phrase, so the answer is empty.
  EXPECT_EQ(claudeTerminalCancelMessage("You've hit your limit... session\n"), "");
  EXPECT_EQ(claudeTerminalCancelMessage("Stop and wait for limit to reset\nUpgrade your plan\n"),
            "Claude session limit reached; upgrade was not selected");
  // A cursor move, not a space, separates "Quick" from "safety"; the prompt must be recognised all
  // the same.
  EXPECT_TRUE(
      shouldAcceptClaudeWorkspaceTrust("Quick\x1b[8Gsafety check: Is this a project "
                                       "... \xe2\x9d\xaf Yes, I trust this folder"));
  EXPECT_TRUE(shouldAcceptClaudeBypassWarning(
      "Claude Code running in Bypass Permissions mode ... 2. Yes, I accept"));
}

}  // namespace
}  // namespace vumo::adapters::cli
