#include "apps/node/internal/adapters/cli/oneshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "apps/node/internal/adapters/cli/tool_usage.h"
#include "apps/node/internal/runtime/run_cost.h"
#include "packages/base/bounded_queue.h"
#include "packages/base/line_splitter.h"
#include "packages/base/process.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli {
namespace {

using runtime::RuntimeEvent;

RuntimeEvent event(const std::string& runID, const char* type) {
  return RuntimeEvent{.run_id = runID, .type = type, .timestamp = std::chrono::system_clock::now()};
}

// The standard-error text of an exit-failure event: all of it when it is short, else its
// newest bytes (from a character boundary) after a note of how much was cut.
std::string stderrForEvent(const TailBuffer& tail) {
  std::string_view kept = tail.View();
  if (tail.Dropped() == 0) return ToValidUTF8(kept);
  for (int i = 0; i < 3 && !kept.empty() && (static_cast<unsigned char>(kept[0]) & 0xC0) == 0x80;
       ++i) {
    kept.remove_prefix(1);
  }
  return fmt::format("[standard error cut to its last {} of {} bytes] {}", kept.size(),
                     tail.Total(), ToValidUTF8(kept));
}

}  // namespace

void outputBuffer::append(std::string_view s) {
  total_ += s.size();
  if (budget_ == 0) return;
  size_t headCap = budget_ / 2;
  if (head_.size() < headCap) {
    size_t take = std::min(headCap - head_.size(), s.size());
    head_.append(s.substr(0, take));
    s.remove_prefix(take);
  }
  tail_.Append(s);
}

std::string outputBuffer::text() const {
  if (budget_ == 0) return {};
  std::string_view tail = tail_.View();
  if (tail_.Dropped() == 0) return head_ + std::string(tail);
  return fmt::format("{}\n[{} bytes of output not kept]\n{}", head_, tail_.Dropped(), tail);
}

std::string extractPrompt(const std::optional<runtime::ValueMap>& input) {
  if (!input) return {};
  auto it = input->find("prompt");
  if (it != input->end() && it->is_string()) return it->get<std::string>();
  return FormatValue(*input);
}

streamResult emitStdoutChunks(const Context& ctx, const readFunc& read, runtime::EventSink& sink,
                              const std::string& runID, outputBuffer& out) {
  streamResult res;
  std::unique_ptr<char[]> held(new char[kRawRead]);
  char* buf = held.get();
  size_t carry = 0;  // the start of a character cut by the previous read
  RuntimeEvent ev = event(runID, runtime::kEventDelta);  // one event, refilled per chunk
  auto emit = [&](std::string_view chunk) {
    ev.timestamp = std::chrono::system_clock::now();
    ev.delta = ToValidUTF8(chunk);
    res.sinkErr = sink.Emit(ctx, ev);
    return !res.sinkErr;
  };
  while (true) {
    Result<size_t> n = read(buf + carry, kRawRead - carry);
    if (!n.ok() || *n == 0) {
      if (carry > 0 && !emit(std::string_view(buf, carry))) return res;
      if (!n.ok()) res.err = n.error();
      return res;
    }
    std::string_view fresh(buf + carry, *n);
    out.append(fresh);
    res.words += WordCount(fresh);
    std::string_view chunk(buf, carry + *n);
    size_t hold = IncompleteUTF8Suffix(chunk);
    if (hold < chunk.size()) {
      if (!emit(chunk.substr(0, chunk.size() - hold))) return res;
      std::memmove(buf, buf + chunk.size() - hold, hold);
      carry = hold;
    } else {
      carry = chunk.size();
    }
  }
}

streamResult driveJSONLines(const Context& ctx, const readFunc& read, runtime::EventSink& sink,
                            const std::string& runID, outputBuffer& out, const lineEmitter& emitter,
                            size_t scanBufMax, toolUsageReader* usage) {
  streamResult res;
  std::optional<std::string> verdict;  // the last verdict of failure, unless success followed
  std::optional<std::string> notice;   // the last notice, until an answer or a verdict
  auto handle = [&](std::string_view line) {
    out.append(line);
    out.append("\n");
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed.front() != '{') return;
    if (usage != nullptr) usage->Read(trimmed);
    emittedLine got = emitter.Emit(trimmed);
    switch (got.outcome) {
      case lineOutcome::failed:
        verdict = got.event ? std::move(got.event->error) : std::string();
        notice.reset();
        return;
      case lineOutcome::succeeded:
        verdict.reset();
        notice.reset();
        return;
      case lineOutcome::notice:
        notice = got.event ? std::move(got.event->error) : std::string();
        return;
      case lineOutcome::none:
        break;
    }
    std::optional<RuntimeEvent>& ev = got.event;
    if (!ev || ev->type != runtime::kEventDelta) return;
    notice.reset();  // the tool answers on after it
    ev->run_id = runID;
    if (ev->timestamp == runtime::Timestamp{}) ev->timestamp = std::chrono::system_clock::now();
    res.words += WordCount(ev->delta);
    res.sinkErr = sink.Emit(ctx, *ev);
  };
  auto finish = [&] {
    res.toolFailure = verdict ? std::move(verdict) : std::move(notice);
    return res;
  };

  // A line and its "\n" fit in scanBufMax bytes; a longer line ends the reading.
  LineSplitter lines(scanBufMax > 0 ? scanBufMax - 1 : 0, LineSplitter::Overlong::kStop);
  std::string buf(std::clamp<size_t>(scanBufMax, 1, kScanBufStart), '\0');
  while (true) {
    Result<size_t> n = read(buf.data(), buf.size());
    if (!n.ok()) {
      res.err = n.error();
      return res;
    }
    if (*n == 0) {
      if (std::optional<std::string_view> last = lines.Finish()) handle(*last);
      return finish();
    }
    lines.Feed(std::string_view(buf.data(), *n));
    while (std::optional<std::string_view> line = lines.Next()) {
      handle(*line);
      if (res.sinkErr) return res;
    }
    if (lines.TooLong()) {
      res.err = Errorf("line longer than {} bytes", scanBufMax);
      return res;
    }
  }
}

commandResult executeCommand(const Context& ctx, const std::vector<std::string>& args,
                             const std::string& prompt, runtime::EventSink& sink,
                             const runtime::ExecutionSpec& spec, const CLIProfileConf& profile,
                             size_t captureBudget) {
  // 1-2. Start the tool in a group of its own, so that killing the run kills its helpers.
  ProcessSpec ps{.program = profile.Command,
                 .args = args,
                 .env = profile.Env.value_or(std::vector<std::string>{})};
  ps.own_process_group = true;
  placeProcess(ps, spec.target);
  Result<std::unique_ptr<Process>> started = Process::Start(ctx, ps);
  if (!started.ok()) {
    const Error& e = started.error();
    return {"", Wrapf(e, "cli adapter: start {}: {}", Quote(profile.Command), e.message())};
  }
  Process& proc = **started;
  const std::string& runID = spec.run_id;

  // 3. Start. A run whose events cannot be written ends here, with its tool.
  if (Error err = sink.Emit(ctx, event(runID, runtime::kEventStart))) {
    proc.Kill();
    (void)proc.Wait();
    return {"", err};
  }

  // 4. Standard error on its own task, into bounded buffers.
  outputBuffer outText(captureBudget), errText(captureBudget);
  TailBuffer errTail(kStderrTail);
  BoundedQueue<Error> stderrDone(1);
  std::jthread stderrTask([&] {
    char buf[kRawChunk];
    Error err;
    while (true) {
      Result<size_t> n = proc.Read(proc.Stderr().get(), buf, sizeof buf);
      if (!n.ok()) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      errText.append(std::string_view(buf, *n));
      errTail.Append(std::string_view(buf, *n));
    }
    stderrDone.TryPush(std::move(err));
  });
  auto stderrResult = [&] {
    Error err;
    stderrDone.Pop(err);
    stderrTask.join();
    return err;
  };
  auto output = [&] { return outText.text() + errText.text(); };

  // 5. Standard output on this task.
  readFunc readOut = [&](char* b, size_t n) { return proc.Read(proc.Stdout().get(), b, n); };
  auto found = jsonEmitters().find(profile.OutputFormat);
  std::unique_ptr<toolUsageReader> toolUsage = toolUsageReader::For(profile.OutputFormat);
  streamResult res =
      found != jsonEmitters().end()
          ? driveJSONLines(ctx, readOut, sink, runID, outText, *found->second.emitter,
                           found->second.scanBufMax, toolUsage.get())
          : emitStdoutChunks(ctx, readOut, sink, runID, outText);
  // Every terminal event below comes after the wait, and says what the run cost.
  auto ended = [&](const char* type) {
    RuntimeEvent ev = event(runID, type);
    const runtime::UsageStats words{.input_tokens = static_cast<int64_t>(WordCount(prompt)),
                                    .output_tokens = static_cast<int64_t>(res.words)};
    runtime::PutRunCost(runCostOf(proc.Usage(), toolUsage.get(), words), ev);
    return ev;
  };

  // 6. An event that could not be written, or a failed read: nobody hears or reads the
  // tool any more, so end it rather than let it work on unheard or block on a full pipe.
  if (res.sinkErr) {
    proc.Kill();
    (void)stderrResult();
    (void)proc.Wait();
    return {output(), res.sinkErr};
  }
  if (res.err) {
    proc.Kill();
    (void)stderrResult();
    (void)proc.Wait();
    RuntimeEvent ev = ended(runtime::kEventError);
    ev.error = ToValidUTF8("read stdout: " + res.err.message());
    (void)sink.Emit(ctx, ev);
    return {output(), Wrap(res.err, "cli adapter: read stdout")};
  }

  // 7-8. The exit.
  Error exitErr = proc.Wait();
  Error errRead = stderrResult();
  if (exitErr) {
    if (ctx.Done()) {
      RuntimeEvent ev = ended(runtime::kEventCancelled);
      ev.message = cancelEventForContext(ctx.Err());
      (void)sink.Emit(Context::Background(), ev);
      return {output(), runtime::ErrRunCancelled()};
    }
    // A limit of the run's control group ended it: that, not the signal, is the reason.
    if (const Error& limit = proc.LimitError()) {
      RuntimeEvent ev = ended(runtime::kEventError);
      ev.error = limit.message();
      (void)sink.Emit(ctx, ev);
      return {output(), limit};
    }
    RuntimeEvent ev = ended(runtime::kEventError);
    ev.error =
        fmt::format("command failed: {} \u2014 {}", exitErr.message(), stderrForEvent(errTail));
    (void)sink.Emit(ctx, ev);
    return {output(),
            Wrapf(exitErr, "cli adapter: command exited with error: {}", exitErr.message())};
  }

  // 9. Standard error that could not be read.
  if (errRead && !isAlreadyClosedError(errRead)) {
    RuntimeEvent ev = ended(runtime::kEventError);
    ev.error = "read stderr: " + errRead.message();
    (void)sink.Emit(ctx, ev);
    return {output(), Wrap(errRead, "cli adapter: read stderr")};
  }

  // The tool's own verdict of failure, after a clean exit: the run fails, with the same
  // text on its one error event and in its error.
  if (res.toolFailure) {
    RuntimeEvent ev = ended(runtime::kEventError);
    ev.error = res.toolFailure->empty() ? std::string(kToolFailedWithoutText) : *res.toolFailure;
    (void)sink.Emit(ctx, ev);
    return {output(), Error::New(ev.error)};
  }

  // 10. Completion.
  RuntimeEvent done = ended(runtime::kEventComplete);
  done.message = "cli execution complete";
  return {output(), sink.Emit(ctx, done)};
}

Error executeOneShot(const Context& ctx, const runtime::ExecutionSpec& spec,
                     const CLIProfileConf& profile, runtime::EventSink& sink) {
  std::string prompt = extractPrompt(spec.input);
  std::vector<std::string> args = profile.Args.value_or(std::vector<std::string>{});
  args.push_back(prompt);
  return executeCommand(ctx, args, prompt, sink, spec, profile).err;
}

}  // namespace vumo::adapters::cli
