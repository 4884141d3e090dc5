// Output filters of persistent sessions: they turn one run's raw output into the answer
// text handed out as deltas, and say when an answer looks complete.
//
// Every persistent profile gets the passthrough filter, except Claude Code on a terminal,
// whose full-screen interface mixes the answer with the banner, the echo of the typed
// prompt, spinners, frames and hints. The Claude filter finds the answer in two views of
// the stream (the rendered 80 x 240 screen and the escape-free text) and hands it out
// append-only: a delta never repeats text already handed out, and only lines known to be
// complete go out before the run ends.
//
// A filter belongs to one run and is used from that run's task only (no locking). The
// free functions keep no state and are safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "packages/config/adapter_conf.h"

namespace vumo::adapters::cli {

class persistentOutputFilter {
 public:
  virtual ~persistentOutputFilter() = default;
  // The Message of a run completed by idle time, or empty for the default.
  virtual std::string CompletionMessage() = 0;
  // Takes the next chunk of output; returns the new answer text to emit, or empty.
  virtual std::string Filter(std::string_view chunk) = 0;
  // The answer text still to emit when the run ends, or empty.
  virtual std::string Flush() = 0;
  // Whether the run has produced any answer text yet.
  virtual bool HasOutput() = 0;
};

// The Claude filter when the profile runs on a terminal and isClaudeTerminalProfile
// holds, otherwise the passthrough filter. `baseline` is the answer that was already on
// screen before the run (from an earlier run), which must not be handed out again.
std::unique_ptr<persistentOutputFilter> newPersistentOutputFilter(
    std::string_view target, std::string_view prompt, std::string_view baseline,
    const config::CLIProfileConf& profile);

// True when the lower-cased target contains "claude-tui", or the last path element of the
// profile's command is "claude" in any letter case.
bool isClaudeTerminalProfile(std::string_view target, const config::CLIProfileConf& profile);

// The Claude filter that keeps its views up to date chunk by chunk (what sessions use).
std::unique_ptr<persistentOutputFilter> newClaudeTUIOutputFilter(std::string_view prompt,
                                                                 std::string_view baseline);
// The same filter computed from scratch for every chunk over the last 256 KiB of output.
// It gives the same deltas for the same stream; it is the reference the incremental
// filter is checked and measured against.
std::unique_ptr<persistentOutputFilter> newClaudeTUIRerenderFilter(std::string_view prompt,
                                                                   std::string_view baseline);

// `text` without operating-system commands and control sequences; CR LF and lone CR
// become LF, a no-break space a space, and other control characters (except TAB and LF)
// vanish. Cursor moves vanish too, so words that the screen separates by a jump run
// together here.
std::string cleanClaudeTerminalOutput(std::string_view text);

// A message found on screen or in the clean text: `closed` when its last line is known
// to be complete (terminated by a newline or followed by a line that ends an answer).
struct claudeMessageSnapshot {
  std::string text;
  bool closed = false;
};

// The last assistant message of a clean text (the answer that begins at the last line
// marked with "●" or "⏺").
claudeMessageSnapshot latestClaudeAssistantMessageFromCleanOutput(std::string_view clean);
// The last assistant message of a rendered screen.
claudeMessageSnapshot latestClaudeAssistantMessage(std::string_view screen);

// True when a line of the rendered screen starts with the input prompt "❯".
bool claudeScreenHasInputPrompt(std::string_view screen);

// The line classifiers, on one line (trimmed inside).
bool isClaudeTransientStatusLine(std::string_view line);
bool isClaudeTUIChromeLine(std::string_view line);
bool isClaudeTUIBoundaryLine(std::string_view line);
// The answer text of a line marked with "●" or "⏺", or nullopt.
bool claudeAssistantLine(std::string_view line, std::string* text);
bool isClaudePromptEchoMessage(std::string_view message, std::string_view prompt);

// Lower case, Unicode letters and digits only: how screen words compare whatever the
// spacing, colours or frames between them.
std::string normalizeClaudePromptEchoText(std::string_view text);

}  // namespace vumo::adapters::cli
