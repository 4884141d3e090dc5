// Terminal sessions: one child program on a fresh pseudo-terminal, with a thread-safe handle
// for its owner. This is the layer under the persistent CLI sessions of full-screen agent
// tools; it knows nothing of runs, events or tools.
//
// What a session gives:
//  - `Output`: the child's output in chunks of at most 4096 bytes, exactly as read (a chunk
//    may end inside a UTF-8 sequence or an escape sequence; consumers reassemble). The
//    queue holds 1024 chunks; the owner must keep draining it, or reading stops and the
//    child stalls once the terminal's own buffer is full. It is closed after the child has
//    exited and its result is on `Done`.
//  - `Done`: exactly one value, the child's exit result (success for status 0, otherwise
//    "exit status N" or "signal: killed"), then the queue is closed.
//  - `Snapshot`: the newest 2048 bytes of output.
//  - typing (`WritePrompt`), raw input (`WriteInput`), `Resize`, `Signal` and `Close`.
//
// The child leads a new session whose controlling terminal is the pseudo-terminal, so it
// and whatever it starts on that terminal form one process group: `Signal` and `Close`
// reach the whole group, and when the child exits the helpers left in its group are ended
// too. The context given to `StartSession` does not bind the child; only `Close` ends it.
//
// Lifecycle: a session is open from `StartSession` until `Close`; the child may exit any
// time before. After `Close`, `WritePrompt`, `WriteInput`, `Resize` and `Signal` fail with
// "terminal session closed"; `Snapshot`, `Output` and `Done` keep working. `Close` never
// waits on the child (a child that never reads its input does not hold it up) and is safe
// to call more than once; destroying a session closes it and joins its reader.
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
#include "packages/base/result.h"

namespace vumo::terminal {

// What to start.
struct Options {
  std::string Command{};            // a path, or a name looked up on the search path
  std::vector<std::string> Args{};  // without the program name
  // Extra NAME=value entries after the node's environment (a later name wins); empty:
  // the node's environment unchanged.
  std::vector<std::string> Env{};
  uint16_t Rows = 0;  // 0 means 80
  uint16_t Cols = 0;  // 0 means 240
};

// One chunk of output as one read returned it (at most 4096 bytes).
struct Output {
  std::string Text;
};

struct Snapshot {
  std::string Tail;
};

// The pause after each character WritePrompt types.
inline constexpr std::chrono::milliseconds terminalInputDelay{2};
inline constexpr size_t kReadChunk = 4096;
inline constexpr size_t kOutputQueue = 1024;
inline constexpr size_t kTailMax = 2048;

class Session {
 public:
  virtual ~Session() = default;

  // Closes the terminal and kills the child's group. Success when already closed.
  virtual Error Close() = 0;
  // The exit result; pop it (it is there once the child has been reaped).
  virtual QueueReceiver<Error> Done() = 0;
  // The output chunks; pop them. Closed after the result is on Done.
  virtual QueueReceiver<terminal::Output> Output() = 0;
  // Sets the window size (both positive).
  virtual Error Resize(uint16_t rows, uint16_t cols) = 0;
  // Sends `sig` to the child's process group.
  virtual Error Signal(int sig) = 0;
  virtual terminal::Snapshot Snapshot() = 0;
  // Writes `data` unchanged (control keys such as Enter or arrows). Waits only while the
  // terminal cannot take the bytes, and then only until `ctx` ends or Close.
  virtual Error WriteInput(const Context& ctx, std::string_view data) = 0;
  // Types TypablePrompt(`prompt`) one code point at a time (an invalid byte as U+FFFD),
  // each followed by terminalInputDelay, then presses Enter ("\r"). When `ctx` ends first it
  // returns the context's error and no Enter is sent; other writers may interleave between
  // characters.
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

}  // namespace vumo::terminal
