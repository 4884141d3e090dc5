// probe: one run of an agent tool on a pseudo-terminal for a usage check, and the steps
// the scripted checkers are written in (type keys, wait for a screen, drain).
//
// The tool runs in a terminal session (terminal/session.h) of 40 x 120 with the node's
// environment plus "TERM=xterm-256color". It leads its own session, hence its own process
// group: agent tools start helpers (Codex's app-server) that outlive their interface, so
// ending the probe ends the whole group. The check's context ending closes the session at
// once; every way out of a check destroys its probe, which closes the session, stops its
// reader and reaps the tool, so nothing is left running.
//
// The session's reader moves the output, in chunks of at most 4096 bytes, onto a bounded
// queue; when it is full the reader, and then the tool, wait. Only the owner's task touches
// the collected output; a probe is not otherwise thread-safe.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/terminal/session.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/tail_buffer.h"

namespace vumo::adapters::cli::status {

// Something to wait for on the screen.
struct waitPattern {
  std::string name;
  std::shared_ptr<const RE2> pattern;
};
waitPattern makeWaitPattern(std::string name, std::string_view expr);

class probe {
 public:
  static constexpr int kRows = 40;
  static constexpr int kCols = 120;
  // The collected output keeps its newest bytes beyond this, so a tool that floods its
  // terminal until the wait times out cannot grow the node without bound. A status
  // screen is a few kilobytes.
  static constexpr size_t kMaxOutput = 128 * 1024;

  // Starts `command` with `args`; fails with "failed to start pty: %w". The tool is
  // killed when `ctx` ends.
  static Result<std::unique_ptr<probe>> start(const Context& ctx, const std::string& command,
                                              std::vector<std::string> args);
  ~probe();
  probe(const probe&) = delete;
  probe& operator=(const probe&) = delete;

  // Types `text` one byte at a time, 50 ms apart. Stops early when the check's context
  // ends; a tool that has gone or stopped reading loses the keys (the next wait says
  // why).
  void typeText(std::string_view text);
  // Writes `keys` in one write (an arrow key typed a byte at a time would read as Escape).
  void writeKeys(std::string_view keys);
  // Sleeps unless the check's context ends first.
  void pause(Duration d);

  // Waits until one of `patterns` matches the cleaned output collected from byte
  // `offset` on (an offset from outputLength), and returns its name. Fails with "EOF"
  // when the tool's output ends, "timeout waiting for <exprs joined by " or ">" after
  // `timeout`, or the context's error.
  Result<std::string> waitForAny(const std::vector<waitPattern>& patterns, Duration timeout,
                                 size_t offset = 0);
  // The first of `patterns` that matches the cleaned output from `offset` on, or empty.
  std::string matching(const std::vector<waitPattern>& patterns, size_t offset) const;
  Error timeoutError(const std::vector<waitPattern>& patterns) const;
  // waitForAny from the start, answering Claude Code's start-up dialogs on the way
  // (startup_screens.h): while one is on screen no pattern counts, and once the output
  // has settled the dialog gets its keys; only output after the last answer is matched.
  // Fails as waitForAny does, or naming the dialog that would not go.
  Result<std::string> waitPastStartupScreens(const std::vector<waitPattern>& patterns,
                                             Duration timeout);
  // waitForAny with one pattern named by its own expression.
  Error waitFor(std::string_view expr, Duration timeout);

  // How a wait for the next chunk ended.
  enum class next { kChunk, kEnd, kTimeout, kCancelled };
  // Appends the next chunk to the output, waiting until `until` at the latest.
  next nextChunk(Clock::time_point until);

  // Appends every chunk already queued, without waiting.
  void drain();

  // Everything collected so far (its newest kMaxOutput bytes).
  std::string_view output() const { return output_.View(); }
  // The total number of bytes ever collected: the offset of what comes next.
  size_t outputLength() const { return output_.Total(); }
  // Forgets what was collected; later waits look only at what comes after.
  void clearOutput();

  const Context& context() const { return ctx_; }

 private:
  probe() = default;
  void append(const std::string& chunk);

  Context ctx_ = Context::Background();  // the check's
  std::unique_ptr<terminal::Session> session_;
  CallbackRegistration closeOnDone_;  // closes the session when ctx_ ends
  TailBuffer output_{kMaxOutput};
};

}  // namespace vumo::adapters::cli::status
