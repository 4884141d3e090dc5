// Child sessions: one child program kept running with a thread-safe handle for its owner,
// attached either to a fresh pseudo-terminal (a full-screen tool: keys typed, screen output
// read raw) or to pipes (a line-oriented tool: lines in on standard input, lines out on
// standard output). This is the layer under the persistent CLI sessions and the usage
// probes; it knows nothing of runs, events or tools.
//
// What a session gives, whichever way the child is attached:
//  - `Output`: the child's output. On a terminal, chunks of at most 4096 bytes exactly as
//    read (a chunk may end inside a UTF-8 sequence or an escape sequence; consumers
//    reassemble); on pipes, one item per line of standard output. The queue holds 1024
//    items; the owner must keep draining it, or reading stops and the child stalls once
//    its terminal or pipe is full. It is closed after the child has exited and its result
//    is on `Done`.
//  - `Done`: exactly one value, the child's exit result (success for status 0, otherwise
//    "exit status N" or "signal: killed", or the limit of its control group that ended
//    it, "run killed: memory limit 2 GiB reached"), then the queue is closed.
//  - `Snapshot`: the newest 2048 bytes of output (the items' texts).
//  - typing (`WritePrompt`), raw input (`WriteInput`), `Resize`, `Signal` and `Close`.
//
// The child leads its own process group (on a terminal, a new session whose controlling
// terminal is the pseudo-terminal), so it and whatever it starts form one group: `Signal`
// and `Close` reach the whole group, and when the child exits the helpers left in its
// group are ended too. The context given to the start does not bind the child; only
// `Close` ends it.
//
// Lifecycle: a session is open from its start until `Close`; the child may exit any time
// before. After `Close`, `WritePrompt`, `WriteInput`, `Resize` and `Signal` fail with the
// closed error ("terminal session closed" on a terminal, "file already closed" on pipes);
// `Snapshot`, `Output` and `Done` keep working. `Close` never waits on the child (a child
// that never reads its input does not hold it up: a writer waiting for room gives up) and
// is safe to call more than once; destroying a session closes it and joins its reader.
//
// Thread-safety: every operation may be called from any thread. Each session has one
// background thread, the reader, which never takes the session's lock, so a blocked
// writer never stalls reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/bounded_queue.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/process.h"
#include "packages/base/resource_group.h"
#include "packages/base/result.h"

namespace vumo::terminal {

// What to start.
struct Options {
  std::string Command{};            // a path, or a name looked up on the search path
  std::vector<std::string> Args{};  // without the program name
  // Extra NAME=value entries after the node's environment (a later name wins); empty:
  // the node's environment unchanged.
  std::vector<std::string> Env{};
  uint16_t Rows = 0;  // 0 means 80 (terminal only)
  uint16_t Cols = 0;  // 0 means 240 (terminal only)
  // A control group of its own for the session's process (see ProcessSpec); null: none.
  std::shared_ptr<vumo::Containment> Containment{};
  GroupLimits Limits{};
};

// One item of output. On a terminal: a chunk as one read returned it (at most 4096 bytes),
// `Line` empty. On pipes: one line of standard output, `Text` being the line and "\n" and
// `Line` the line without them (a line ends at "\n", one CR before it is dropped, a longer
// line than kMaxLine goes out in pieces of that length, and a last line without "\n" goes
// out when the output ends).
struct Output {
  std::string Text;
  std::string Line;
};

struct Snapshot {
  std::string Tail;
};

// The pause after each character WritePrompt types.
inline constexpr std::chrono::milliseconds terminalInputDelay{2};
inline constexpr size_t kReadChunk = 4096;
inline constexpr size_t kOutputQueue = 1024;
inline constexpr size_t kTailMax = 2048;
inline constexpr size_t kMaxLine = 64 * 1024;

class Session {
 public:
  virtual ~Session() = default;

  // Closes the child's input (the terminal, or the standard-input pipe) and kills its
  // group. Success when already closed.
  virtual Error Close() = 0;
  // The exit result; pop it (it is there once the child has been reaped).
  virtual QueueReceiver<Error> Done() = 0;
  // The output items; pop them. Closed after the result is on Done.
  virtual QueueReceiver<terminal::Output> Output() = 0;
  // Sets the terminal's window size (both positive); a session on pipes has none to set.
  virtual Error Resize(uint16_t rows, uint16_t cols) = 0;
  // Sends `sig` to the child's process group.
  virtual Error Signal(int sig) = 0;
  virtual terminal::Snapshot Snapshot() = 0;
  // Begins a stretch of the child's life, for what one run of a session that outlives it
  // cost (UsageSpan, process.h). The session must outlive the span.
  virtual UsageSpan BeginUsageSpan() const = 0;
  // Writes `data` unchanged (control keys such as Enter or arrows, or bytes for standard
  // input). Waits only while the child cannot take the bytes, and then only until `ctx`
  // ends or Close.
  virtual Error WriteInput(const Context& ctx, std::string_view data) = 0;
  // The prompt as the child takes it. On a terminal: types TypablePrompt(`prompt`) one code
  // point at a time (an invalid byte as U+FFFD), each followed by terminalInputDelay, then
  // presses Enter ("\r"); when `ctx` ends first it returns the context's error and no
  // Enter is sent; other writers may interleave between characters. On pipes: `prompt`
  // and "\n" in one write.
  virtual Error WritePrompt(const Context& ctx, std::string_view prompt) = 0;
};

// `prompt` as it may be typed: tab, line feed and carriage return stay, every other C0
// control (ESC, ^C, ^Z, ^D, ...) and DEL is removed, since a terminal tool takes such a
// key as a command (interrupt, suspend, end of input, an escape sequence, erase) rather
// than as text. `dropped`, when given, receives how many were removed.
std::string TypablePrompt(std::string_view prompt, size_t* dropped = nullptr);

// Starts the child on a new terminal and its reader. Fails with "pty start: <cause>" when
// the program cannot be found or started or no terminal can be opened; nothing is left
// running then.
Result<std::unique_ptr<Session>> StartSession(const Context& ctx, const Options& opts);

// Starts the child on pipes (standard input and output; standard error is discarded) and
// its reader. Fails with "start: <cause>" when the program cannot be found or started;
// nothing is left running then.
Result<std::unique_ptr<Session>> StartPipeSession(const Context& ctx, const Options& opts);

}  // namespace vumo::terminal
