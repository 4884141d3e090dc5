// Claude Code in a persistent terminal session: what the node knows of the tool there.
//
// - Start-up: the workspace-trust dialog and the bypass-permissions warning stand between
//   starting the tool and its input line; they are answered from the settled screen
//   (status/startup_screens.h, shared with the usage probe), and a start-up that names no
//   quiet time gets 1.5 s, since a prompt typed into a dialog may mean "No, exit".
// - Runs: the Claude filter reads the answer off the screen, the answer already on screen
//   from an earlier run being its baseline; a session-limit screen ends the run and the
//   session; and a run whose answer has not begun waits, typing its prompt once more when
//   the screen shows the input line ready (a prompt typed while the tool was still drawing
//   its ready screen can be lost).
//
// Claude Code may also run on a terminal under a name the node does not know (a wrapper
// script): every other terminal tool gets the start-up part alone. Its dialogs are told
// from the screen itself, so another tool's start-up is never answered.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apps/node/internal/adapters/cli/persistent_tool.h"

namespace vumo::adapters::cli {

// The strategy of a Claude Code terminal profile (isClaudeTerminalProfile).
std::unique_ptr<persistentTool> newClaudeSessionTool(const sessionKey& key,
                                                     const config::CLIProfileConf& profile,
                                                     observability::LoggerPtr logger);
// The strategy of any other terminal profile: Claude Code's start-up screens answered,
// the rest plain.
std::unique_ptr<persistentTool> newClaudeStartupTool(const sessionKey& key,
                                                     const config::CLIProfileConf& profile,
                                                     observability::LoggerPtr logger);

// The Claude start-up screens, read from the start-up output (any spacing, colours or
// frames between the words).
bool shouldAcceptClaudeWorkspaceTrust(std::string_view startupOutput);
bool shouldAcceptClaudeBypassWarning(std::string_view startupOutput);
// The text of a Claude session-limit screen in a session's raw tail, or empty.
std::string claudeTerminalCancelMessage(std::string_view tail);

}  // namespace vumo::adapters::cli
