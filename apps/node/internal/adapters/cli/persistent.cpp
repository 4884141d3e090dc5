#include "apps/node/internal/adapters/cli/persistent.h"

#include <re2/re2.h>

#include <chrono>
#include <optional>

#include "apps/node/internal/adapters/cli/oneshot.h"
#include "apps/node/internal/adapters/cli/persistent_output_filter.h"
#include "apps/node/internal/adapters/cli/persistent_tool.h"
#include "apps/node/internal/adapters/cli/tool_usage.h"
#include "apps/node/internal/runtime/run_cost.h"
#include "apps/node/internal/terminal/session.h"
#include "packages/base/bounded_queue.h"
#include "packages/base/line_splitter.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli {

using runtime::RuntimeEvent;

namespace {

constexpr size_t kMarkerBuffer = 8192;
constexpr auto kDefaultIdle = std::chrono::milliseconds(1500);

RuntimeEvent event(const std::string& runID, const char* type) {
  return RuntimeEvent{.run_id = runID, .type = type, .timestamp = std::chrono::system_clock::now()};
}

Error emitRuntimeError(const Context& ctx, runtime::EventSink& sink, const std::string& runID,
                       const std::string& message) {
  RuntimeEvent ev = event(runID, runtime::kEventError);
  ev.error = message;
  (void)sink.Emit(ctx, ev);
  return Error::New("cli adapter: " + message);
}

}  // namespace

// One item of a session's output: a raw chunk of at most 4096 bytes (terminal), or one line
// with its "\n" and, as `Line`, the line itself (pipes).
using cliOutput = terminal::Output;

class profileSession {
 public:
  profileSession(sessionKey k, CLIProfileConf p, std::unique_ptr<persistentTool> tool)
      : key(std::move(k)), name(key.target), profile(std::move(p)), tool_(std::move(tool)) {}

  // Destroying the child session kills its process group and joins its reader.
  ~profileSession() { (void)close(); }

  const sessionKey key;
  const std::string name;
  const CLIProfileConf profile;
  std::mutex mu;  // the run lock: one run at a time

  // Starts the profile's process on a pseudo-terminal or on pipes, as the profile says.
  Error start() {
    terminal::Options opts{.Command = profile.Command,
                           .Args = profile.Args.value_or(std::vector<std::string>{}),
                           .Env = profile.Env.value_or(std::vector<std::string>{})};
    placeProcess(opts, name);
    auto started = profile.Terminal ? terminal::StartSession(Context::Background(), opts)
                                    : terminal::StartPipeSession(Context::Background(), opts);
    if (!started.ok()) return started.error();
    child_ = std::move(*started);
    return Error();
  }

  // What the session knows of its tool.
  persistentTool& tool() { return *tool_; }
  // The child session the tool runs in (once started).
  terminal::Session& child() { return *child_; }

  // The tool's output; closed once it has ended and its exit result is on done().
  QueueReceiver<cliOutput> output() { return child_->Output(); }
  // The exit result, once the process has been reaped.
  QueueReceiver<Error> done() { return child_->Done(); }

  // Raw input: keys for a terminal, bytes for the standard-input pipe.
  Error writeInput(const Context& ctx, std::string_view data) {
    return child_->WriteInput(ctx, data);
  }

  // The prompt as the tool takes it: typed and ended with Enter on a terminal; one write
  // of the prompt and "\n" on a pipe.
  Error writePrompt(const Context& ctx, std::string_view prompt,
                    const observability::LoggerPtr& logger) {
    if (profile.Terminal) {
      size_t dropped = 0;
      (void)terminal::TypablePrompt(prompt, &dropped);
      if (dropped > 0) {
        logger->Debug("cli adapter: control characters left out of a typed prompt",
                      {{"target", name}, {"session", key.sessionID}, {"dropped", dropped}});
      }
    }
    return child_->WritePrompt(ctx, prompt);
  }

  // The newest 2048 bytes of output.
  std::string getTail() { return child_->Snapshot().Tail; }

  // Ends the session's process: its input closed and its process group killed.
  Error close() { return child_ ? child_->Close() : Error(); }

 private:
  const std::unique_ptr<persistentTool> tool_;
  std::unique_ptr<terminal::Session> child_;
};

namespace {

// Lines that complete a run at once: equal to `line`, or matched anywhere by `re`.
struct completionMatcher {
  std::string line;
  std::unique_ptr<RE2> re;

  bool match(const std::string& candidate) const {
    if (!line.empty() && candidate == line) return true;
    return re && RE2::PartialMatch(candidate, *re);
  }
  bool matchAny(const std::vector<std::string>& lines) const {
    for (const auto& l : lines) {
      if (match(l)) return true;
    }
    return false;
  }
};

}  // namespace

LineSplitter markerLineSplitter() {
  return LineSplitter(kMarkerBuffer, LineSplitter::Overlong::kKeepEnd);
}

std::vector<std::string> consumeCompleteLines(LineSplitter& lines, std::string_view text) {
  std::vector<std::string> out;
  lines.Feed(text);
  while (std::optional<std::string_view> line = lines.Next()) {
    while (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    out.emplace_back(*line);
  }
  return out;
}

namespace {

// Swallows a session's start-up output until it has been quiet for `quiet` (or, before its
// first output, for the tool's first-output wait, when longer), answering the
// tool's start-up screens on the way (persistent_tool.h): a screen is answered as it
// stands once the output has settled, and the drain does not end while one waits for an
// answer. Ends early with the context's error (a tool that never goes quiet must not hold
// its start for ever), or when a screen does not go.
Error drainUntilIdle(const Context& ctx, profileSession& s, Duration quiet,
                     const observability::LoggerPtr& logger) {
  persistentTool& tool = s.tool();
  auto deadline = Clock::now() + std::max(quiet, tool.startupFirstOutputWait());
  for (;;) {
    const bool screenWaits = tool.startupScreenPending();
    const Duration limit = screenWaits ? tool.startupSettle() : deadline - Clock::now();
    cliOutput item;
    if (ctx.Done()) return ctx.Err();  // checked first: a flooding tool always has an item
    QueueStatus st = s.output().Pop(item, {&ctx.DoneSignal()}, limit);
    if (st == QueueStatus::kAborted) return ctx.Err();
    if (st == QueueStatus::kClosed) return Error();
    if (st == QueueStatus::kTimeout) {
      if (!screenWaits) return Error();
      if (Error err = tool.answerStartup(s.child())) return err;
      deadline = Clock::now() + quiet;
      continue;
    }
    if (!item.Text.empty()) tool.startupOutput(item.Text);
    deadline = Clock::now() + quiet;
    logger->Debug("cli adapter: startup drain", {{"target", s.name}, {"session", s.key.sessionID}});
  }
}

// Discards output until the session has been quiet for `quiet` or its output ends: a
// cancelled run's answer must not reach the next run. A tool that never goes quiet would
// hold the cancelled run (and its permits) for ever, so the drain gives up after
// kCancelDrainPeriods quiet times in all; what is left then goes to the next run.
constexpr int kCancelDrainPeriods = 4;

void drainSessionUntilIdle(profileSession& s, Duration quiet,
                           const observability::LoggerPtr& logger) {
  const auto giveUp = Clock::now() + quiet * kCancelDrainPeriods;
  cliOutput item;
  while (Clock::now() < giveUp && s.output().Pop(item, {}, quiet) == QueueStatus::kOk) {
    logger->Debug("cli adapter: cancel drain", {{"target", s.name}, {"session", s.key.sessionID}});
  }
}

std::string joinCommand(const CLIProfileConf& profile) {
  std::string text = profile.Command + " ";
  const auto& args = profile.Args.value_or(std::vector<std::string>{});
  for (size_t i = 0; i < args.size(); i++) text += (i ? " " : "") + args[i];
  return text;
}

}  // namespace

persistentExecutor::persistentExecutor(observability::LoggerPtr logger,
                                       persistentToolFactory newTool)
    : logger_(logger ? std::move(logger) : observability::NopLogger()),
      newTool_(std::move(newTool)),
      sessions_("persistent", "no persistent session", [](profileSession& s) { (void)s.close(); }) {
}

persistentExecutor::~persistentExecutor() { closeAll(); }

Result<std::shared_ptr<profileSession>> persistentExecutor::startProfileSession(
    const Context& ctx, const sessionKey& key, const CLIProfileConf& profile) {
  if (profile.Command.empty()) return Errorf("target {} has no command", Quote(key.target));
  auto s = std::make_shared<profileSession>(key, profile, newTool_(key, profile, logger_));
  Error err = s->start();
  if (err) return err;
  persistentTool& tool = s->tool();
  const Duration quiet = tool.startupQuiet(
      std::chrono::milliseconds(std::max<int64_t>(0, profile.StartupIdleTimeoutMS)));
  if (quiet > Duration::zero()) {
    err = drainUntilIdle(ctx, *s, quiet, logger_);
    if (err) {
      (void)s->close();
      return tool.startupFailure(err);
    }
  }
  std::optional<Error> exited = s->done().TryPop();
  if (!exited) return s;
  (void)s->close();
  std::string tail = s->getTail();
  Error failed;
  if (*exited && !tail.empty()) {
    failed = Wrapf(*exited, "process exited during startup: {} (recent output: {})",
                   exited->message(), Quote(tail));
  } else if (*exited) {
    failed = Wrap(*exited, "process exited during startup");
  } else if (!tail.empty()) {
    failed = Errorf("process exited during startup: {}", tail);
  } else {
    failed = Error::New("process exited during startup");
  }
  return tool.startupFailure(failed);
}

Result<std::shared_ptr<profileSession>> persistentExecutor::resolveSession(
    const runtime::ExecutionSpec& spec, const CLIProfileConf& profile, const Context& ctx) {
  return sessions_.findOrStart(
      ctx, spec, [&](const sessionKey& key) { return startProfileSession(ctx, key, profile); });
}

void persistentExecutor::adopt(const sessionKey& key, std::shared_ptr<profileSession> session) {
  sessions_.put(key, std::move(session));
}

void persistentExecutor::closeAll() { (void)closeSessions(sessions_.takeAll()); }

void persistentExecutor::removePersistentSession(const std::shared_ptr<profileSession>& session) {
  sessions_.remove(session->key, session.get());
}

std::vector<sessionListEntry> persistentExecutor::Sessions() { return sessions_.list(); }

Result<bool> persistentExecutor::Terminate(const Context&, const std::string& target,
                                           const std::string& sessionID) {
  std::shared_ptr<profileSession> s = sessions_.take(sessionKey::of(target, sessionID));
  if (!s) return false;
  Error err = s->close();
  if (err) return err;
  return true;
}

Error persistentExecutor::closeSessions(sessionTable<profileSession>::Map sessions) {
  Error first;
  for (auto& [key, s] : sessions) {
    Error err = s->close();
    if (err && !first) {
      first = Wrapf(err, "cli adapter: close session {}/{}: {}", Quote(key.target),
                    Quote(key.sessionID), err.message());
    }
  }
  return first;
}

Error persistentExecutor::Stop(const Context&) { return closeSessions(sessions_.takeAll()); }

Error persistentExecutor::Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                                  const CLIProfileConf& profile, runtime::EventSink& sink) {
  auto resolved = resolveSession(spec, profile, ctx);
  if (!resolved.ok()) return resolved.error();
  std::shared_ptr<profileSession> s = *resolved;

  completionMatcher matcher{profile.CompletionMarker.Line, nullptr};
  if (!profile.CompletionMarker.Regex.empty()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    matcher.re = std::make_unique<RE2>(profile.CompletionMarker.Regex, opts);
    if (!matcher.re->ok()) {
      return emitRuntimeError(ctx, sink, spec.run_id,
                              "completion_marker regex: " + matcher.re->error());
    }
  }

  std::lock_guard runLock(s->mu);
  const std::string prompt = extractPrompt(spec.input);
  const Duration idle = profile.ResponseIdleTimeoutMS > 0
                            ? Duration(std::chrono::milliseconds(profile.ResponseIdleTimeoutMS))
                            : Duration(kDefaultIdle);
  persistentTool& tool = s->tool();
  auto filter = tool.newFilter(prompt, s->child());
  // A run whose events cannot be written ends before its prompt goes to the tool.
  if (Error err = sink.Emit(ctx, event(spec.run_id, runtime::kEventStart))) return err;

  // The session's process outlives the run: what it and everything it starts use from
  // here to the run's end is the run's cost.
  const UsageSpan span = s->child().BeginUsageSpan();
  const runtime::UsageStats baseUsage{.input_tokens = static_cast<int64_t>(WordCount(prompt))};
  int64_t outputTokens = 0;
  // The run's terminal event, with what the run cost. No tool prints its model's token
  // count on a terminal screen or a plain line, so the usage is the word count.
  auto ended = [&](const char* type) {
    RuntimeEvent ev = event(spec.run_id, type);
    const runtime::UsageStats words{baseUsage.input_tokens, outputTokens};
    std::optional<ResourceUsage> machine = span.Read();
    runtime::PutRunCost(
        machine ? runCostOf(*machine, nullptr, words)
                : runtime::RunCost{.usage = words, .usage_source = runtime::kUsageFromWords},
        ev);
    return ev;
  };
  auto fail = [&](const std::string& message) {
    RuntimeEvent ev = ended(runtime::kEventError);
    ev.error = message;
    (void)sink.Emit(ctx, ev);
    return Error::New("cli adapter: " + message);
  };

  if (Error err = s->writePrompt(ctx, prompt, logger_)) {
    return fail("write prompt: " + err.message());
  }

  auto emitDelta = [&](const std::string& text) {
    if (text.empty()) return Error();
    RuntimeEvent ev = event(spec.run_id, runtime::kEventDelta);
    ev.delta = text;
    outputTokens += static_cast<int64_t>(WordCount(text));
    return sink.Emit(ctx, ev);
  };
  auto complete = [&](const std::string& message) {
    RuntimeEvent ev = ended(runtime::kEventComplete);
    ev.message = message;
    return sink.Emit(ctx, ev);
  };
  auto exitError = [&](std::optional<Error> exit) {
    removePersistentSession(s);
    // A limit of the session's control group ended it: that is the run's error, as is.
    if (exit && exit->Is(ErrLimitReached())) return fail(exit->message());
    std::string command = joinCommand(profile);
    std::string message =
        exit && *exit
            ? fmt::format(
                  "persistent session process exited: {}, target={}, session={}, command={}",
                  exit->message(), s->name, s->key.sessionID, Quote(command))
            : fmt::format(
                  "persistent session process exited unexpectedly: target={}, session={}, "
                  "command={}",
                  s->name, s->key.sessionID, Quote(command));
    std::string tail = s->getTail();
    if (!tail.empty()) message = fmt::format("{}, recent output: {}", message, Quote(tail));
    return fail(message);
  };

  std::optional<Clock::time_point> idleAt;  // the idle timer starts with the first output
  LineSplitter markerLines = markerLineSplitter();
  int replays = 0;
  for (;;) {
    std::optional<Duration> limit;
    if (idleAt) limit = std::max(Duration::zero(), *idleAt - Clock::now());
    cliOutput item;
    // The context first: the queue hands out a waiting item before it looks at the
    // context, and a tool that never stops printing always has one waiting.
    QueueStatus st =
        ctx.Done() ? QueueStatus::kAborted : s->output().Pop(item, {&ctx.DoneSignal()}, limit);
    if (st == QueueStatus::kAborted) {
      drainSessionUntilIdle(*s, idle, logger_);
      RuntimeEvent ev = ended(runtime::kEventCancelled);
      ev.message = cancelEventForContext(ctx.Err());
      (void)sink.Emit(Context::Background(), ev);
      return runtime::ErrRunCancelled();
    }
    if (st == QueueStatus::kClosed) return exitError(s->done().TryPop());
    if (st == QueueStatus::kTimeout) {
      std::string flushed = filter->Flush();
      if (!flushed.empty()) {
        if (Error err = emitDelta(flushed)) return err;
      } else {
        switch (tool.quiet(*filter, s->child(), replays)) {
          case persistentTool::whenQuiet::complete:
            break;
          case persistentTool::whenQuiet::retype:
            if (Error err = s->writePrompt(ctx, prompt, logger_)) {
              return fail("replay prompt: " + err.message());
            }
            replays++;
            [[fallthrough]];
          case persistentTool::whenQuiet::wait:
            idleAt = Clock::now() + idle;
            continue;
        }
      }
      std::string message = filter->CompletionMessage();
      return complete(message.empty() ? "idle-timeout" : message);
    }
    // An output item.
    if (std::string endText = tool.sessionEndMessage(s->child()); !endText.empty()) {
      // The cost is read before the session ends: its group goes with it.
      RuntimeEvent ev = ended(runtime::kEventCancelled);
      ev.message = endText;
      removePersistentSession(s);
      (void)s->close();
      (void)sink.Emit(ctx, ev);
      return Wrapf(runtime::ErrRunCancelled(), "{}: {}", runtime::ErrRunCancelled().message(),
                   endText);
    }
    if (Error err = emitDelta(filter->Filter(item.Text))) {
      // Unheard from here on: the rest of the answer is drained as for a cancel, so that
      // it does not reach the session's next run.
      drainSessionUntilIdle(*s, idle, logger_);
      return err;
    }
    std::vector<std::string> lines;
    if (!item.Line.empty()) {
      lines.push_back(item.Line);
    } else {
      lines = consumeCompleteLines(markerLines, item.Text);
    }
    if (matcher.matchAny(lines)) {
      if (Error err = emitDelta(filter->Flush())) return err;
      return complete("completion-marker");
    }
    idleAt = Clock::now() + idle;
  }
}

}  // namespace vumo::adapters::cli
