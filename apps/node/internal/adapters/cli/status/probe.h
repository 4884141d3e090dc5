// probe: one run of an agent tool on a pseudo-terminal for a usage check, and the steps
// the scripted checkers are written in (type keys, wait for a screen, drain).
//
// The tool gets a 40 x 120 terminal, the node's environment plus "TERM=xterm-256color",
// and its own session, hence its own process group: agent tools start helpers (Codex's
// app-server) that outlive their interface, so ending the probe ends the whole group.
// Every way out of a check destroys its probe, which kills the group, stops the reader,
// closes the terminal and reaps the tool; nothing is left running.
//
// One reader task per probe moves the terminal's output, in chunks of at most 4096
// bytes, onto a queue of 100 chunks; when the queue is full the reader, and then the
// tool, wait. Only the owner's task touches the collected output. Not thread-safe
// otherwise.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "packages/base/bounded_queue.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/posix.h"
#include "packages/base/process.h"
#include "packages/base/result.h"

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
  static constexpr size_t kChunkQueue = 100;
  static constexpr size_t kChunkBytes = 4096;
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
  // Sleeps unless the check's context ends first.
  void pause(Duration d);

  // Waits until one of `patterns` matches the cleaned output collected from byte
  // `offset` on (an offset from outputLength), and returns its name. Fails with "EOF"
  // when the tool's output ends, "timeout waiting for <exprs joined by " or ">" after
  // `timeout`, or the context's error.
  Result<std::string> waitForAny(const std::vector<waitPattern>& patterns, Duration timeout,
                                 size_t offset = 0);
  // waitForAny with one pattern named by its own expression.
  Error waitFor(std::string_view expr, Duration timeout);

  // How a wait for the next chunk ended.
  enum class next { kChunk, kEnd, kTimeout, kCancelled };
  // Appends the next chunk to the output, waiting until `until` at the latest.
  next nextChunk(Clock::time_point until);

  // Appends every chunk already queued, without waiting.
  void drain();

  // Everything collected so far (its newest kMaxOutput bytes).
  const std::string& output() const { return output_; }
  // The total number of bytes ever collected: the offset of what comes next.
  size_t outputLength() const { return dropped_ + output_.size(); }
  // Forgets what was collected; later waits look only at what comes after.
  void clearOutput();

  const Context& context() const { return ctx_; }

 private:
  probe() = default;
  void append(const std::string& chunk);
  void readLoop();

  Context ctx_ = Context::Background();  // ends with the check, or when the probe ends
  CancelFunc cancel_;
  UniqueFd master_;
  std::unique_ptr<Process> proc_;
  BoundedQueue<std::string> chunks_{kChunkQueue};
  std::thread reader_;
  std::string output_;
  size_t dropped_ = 0;  // bytes cut from the front of output_
};

}  // namespace vumo::adapters::cli::status
