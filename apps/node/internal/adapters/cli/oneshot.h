// One-shot execution: one process per run, its standard output streamed to the run's sink
// as it arrives (raw chunks, or JSON lines through the profile's emitter), its exit,
// standard error and cancellation mapped to exactly one terminal event.
//
// The outcome is decided once, when the tool has exited, and the terminal event and the
// returned error say the same: a tool that prints its verdict of failure as a JSON line
// and still exits 0 ends with one "error" event whose text is the error's text, so the
// run's history row and the edge agree. An error line the tool recovers from (a notice:
// a retry, a warning, followed by an answer or a verdict of success) fails nothing.
//
// `executeCommand` is the process runner of every executor that starts a program per run
// (one-shot, codex-exec, antigravity-print). It owns its process from start to exit and
// leaves nothing behind: the tool runs in its own process group, which is killed when the
// run's context ends, when the tool exits (helpers it left behind), and when reading its
// output fails (so a tool that keeps writing into a pipe nobody reads never holds up the
// run).
//
// Memory is bounded whatever the tool prints: a raw run holds one 4096-byte buffer, a
// JSON-lines run one read of `kScanBufStart` bytes and one line of at most the format's
// limit; the standard-error text kept for the exit-failure event is its last `kStderrTail`
// bytes, and the output text returned to the caller is at most `captureBudget` bytes per
// stream (its head and its tail).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/adapters/cli/emitters.h"
#include "apps/node/internal/adapters/cli/executor.h"
#include "apps/node/internal/adapters/cli/tool_usage.h"
#include "apps/node/internal/runtime/adapter.h"
#include "packages/base/result.h"
#include "packages/base/tail_buffer.h"

namespace vumo::adapters::cli {

// A raw read takes what the tool's pipe holds, up to the pipe's default capacity: a tool
// that writes slowly still gives one event per write, and one that writes faster than the
// node sends costs one read and one event per pipe-full instead of sixteen.
inline constexpr size_t kRawRead = 64 * 1024;
// Standard error is read in small pieces: it only feeds bounded buffers.
inline constexpr size_t kRawChunk = 4096;
// A JSON-lines run reads this much at a time.
inline constexpr size_t kScanBufStart = 64 * 1024;
// The standard-error text an exit-failure event carries at most.
inline constexpr size_t kStderrTail = 64 * 1024;
// The error of a tool whose verdict of failure carried no text.
inline constexpr char kToolFailedWithoutText[] = "the tool reported a failure without a message";

// The prompt of a run: input "prompt" when it is a string; otherwise the plain rendering
// of the whole input ("map[...]"); empty when there is no input at all.
std::string extractPrompt(const std::optional<runtime::ValueMap>& input);

// Keeps at most `budget` bytes of a stream: its first half and its newest half. Zero keeps
// nothing.
class outputBuffer {
 public:
  explicit outputBuffer(size_t budget) : budget_(budget), tail_(budget - budget / 2) {}
  void append(std::string_view s);
  // What was kept; when bytes were dropped, head and tail are joined by a line saying so.
  std::string text() const;
  size_t total() const { return total_; }

 private:
  size_t budget_;
  size_t total_ = 0;
  std::string head_;
  TailBuffer tail_;  // the newest bytes after the head
};

// Reads up to n bytes: the count, 0 at end of input, or the read error.
using readFunc = std::function<Result<size_t>(char* buf, size_t n)>;

struct commandResult {
  std::string output;  // standard output, then standard error (each within the budget)
  Error err;
};

// Runs the profile's command with `args` (complete: the profile's args are not added) and
// streams the run; `prompt` only counts input words. Returns after every event of the run
// has been emitted. An event that cannot be written ends the run (the tool is killed) with
// the sink's error.
commandResult executeCommand(const Context& ctx, const std::vector<std::string>& args,
                             const std::string& prompt, runtime::EventSink& sink,
                             const runtime::ExecutionSpec& spec, const CLIProfileConf& profile,
                             size_t captureBudget = 0);

// The profile's args with the prompt as one last argument, through executeCommand.
Error executeOneShot(const Context& ctx, const runtime::ExecutionSpec& spec,
                     const CLIProfileConf& profile, runtime::EventSink& sink);

struct streamResult {
  size_t words = 0;  // the output word count
  Error err;         // the read failed
  Error sinkErr;     // an event could not be written: the reading stopped there
  // The tool's own word that the run failed, when its lines end on one: its last verdict
  // of failure, or a notice that no answer or verdict of success followed.
  std::optional<std::string> toolFailure;
};

// Raw forwarding: one "delta" per read of at most 4096 bytes. A chunk never ends inside a
// UTF-8 character (the partial character leads the next chunk) and carries U+FFFD for
// bytes that are not UTF-8, so every event can travel as protobuf text.
streamResult emitStdoutChunks(const Context& ctx, const readFunc& read, runtime::EventSink& sink,
                              const std::string& runID, outputBuffer& out);

// JSON lines: each line through `emitter`, its "delta" events streamed, its word on the
// outcome kept for the end (`toolFailure`); a line longer than `scanBufMax` ends the
// reading with an error. `usage`, when given, reads every line for the tool's own count of
// the model's tokens.
streamResult driveJSONLines(const Context& ctx, const readFunc& read, runtime::EventSink& sink,
                            const std::string& runID, outputBuffer& out, const lineEmitter& emitter,
                            size_t scanBufMax, toolUsageReader* usage = nullptr);

// The one-shot executor: every run through executeOneShot.
class oneshotExecutor final : public executor {
 public:
  Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                const CLIProfileConf& profile, runtime::EventSink& sink) override {
    return executeOneShot(ctx, spec, profile, sink);
  }
};

}  // namespace vumo::adapters::cli
