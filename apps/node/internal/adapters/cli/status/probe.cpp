#include "apps/node/internal/adapters/cli/status/probe.h"

#include "apps/node/internal/adapters/cli/status/placement.h"
#include "apps/node/internal/adapters/cli/status/startup_screens.h"
#include "apps/node/internal/terminal/screen.h"

namespace vumo::adapters::cli::status {
namespace {

constexpr auto kKeyDelay = std::chrono::milliseconds(50);

}  // namespace

waitPattern makeWaitPattern(std::string name, std::string_view expr) {
  return waitPattern{std::move(name), std::make_shared<const RE2>(expr)};
}

Result<std::unique_ptr<probe>> probe::start(const Context& ctx, const std::string& command,
                                            std::vector<std::string> args) {
  terminal::Options opts{
      .Command = command,
      .Args = std::move(args),
      .Env = {"TERM=xterm-256color"},
      .Rows = kRows,
      .Cols = kCols,
  };
  placeProcess(opts, "");
  Result<std::unique_ptr<terminal::Session>> session = terminal::StartSession(ctx, opts);
  if (!session.ok()) {
    // The session's own "pty start" prefix says nothing this message does not.
    const Error& err = session.error();
    return Wrap(err.cause() ? err.cause() : err, "failed to start pty");
  }
  auto p = std::unique_ptr<probe>(new probe());
  p->ctx_ = ctx;
  p->session_ = std::move(session).value();
  // The session outlives no check: when the check's context ends the tool's group is
  // killed at once, not at the script's next step.
  p->closeOnDone_ = ctx.OnDone([s = p->session_.get()] { s->Close(); });
  return p;
}

probe::~probe() {
  closeOnDone_.Reset();
  // Closing kills the tool's group; destroying the session joins its reader, which
  // reaps the tool, and discards the chunks it still held.
  session_.reset();
}

void probe::typeText(std::string_view text) {
  for (char c : text) {
    // A tool that has gone loses the key; the next wait says why.
    if (session_->WriteInput(ctx_, std::string_view(&c, 1))) return;
    pause(kKeyDelay);
  }
}

void probe::writeKeys(std::string_view keys) {
  if (!keys.empty()) (void)session_->WriteInput(ctx_, keys);
}

void probe::pause(Duration d) { (void)SleepContext(ctx_, d); }

void probe::append(const std::string& chunk) { output_.Append(chunk); }

void probe::clearOutput() { output_.Clear(); }

probe::next probe::nextChunk(Clock::time_point until) {
  // Checked before taking a chunk: a tool that floods its terminal always has one ready.
  if (ctx_.Done()) return next::kCancelled;
  const auto now = Clock::now();
  if (now >= until) return next::kTimeout;
  terminal::Output chunk;
  switch (session_->Output().Pop(chunk, {&ctx_.DoneSignal()}, until - now)) {
    case QueueStatus::kOk:
      append(chunk.Text);
      return next::kChunk;
    case QueueStatus::kClosed:
      // The output also ends when the context closes the session: say why it ended.
      return ctx_.Done() ? next::kCancelled : next::kEnd;
    case QueueStatus::kAborted:
      return next::kCancelled;
    case QueueStatus::kTimeout:
      break;
  }
  return next::kTimeout;
}

std::string probe::matching(const std::vector<waitPattern>& patterns, size_t offset) const {
  const std::string_view kept = output_.View();
  const size_t from = offset > output_.Dropped() ? offset - output_.Dropped() : 0;
  const std::string cleaned = terminal::cleanANSI(from < kept.size() ? kept.substr(from) : "");
  for (const waitPattern& p : patterns) {
    if (RE2::PartialMatch(cleaned, *p.pattern)) return p.name;
  }
  return "";
}

Error probe::timeoutError(const std::vector<waitPattern>& patterns) const {
  std::string exprs;
  for (const waitPattern& p : patterns) {
    if (!exprs.empty()) exprs += " or ";
    exprs += p.pattern->pattern();
  }
  return Errorf("timeout waiting for {}", exprs);
}

Result<std::string> probe::waitForAny(const std::vector<waitPattern>& patterns, Duration timeout,
                                      size_t offset) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (std::string name = matching(patterns, offset); !name.empty()) return name;
    switch (nextChunk(until)) {
      case next::kChunk:
        continue;
      case next::kEnd:
        return ErrEOF();
      case next::kCancelled:
        return ctx_.Err();
      case next::kTimeout:
        return timeoutError(patterns);
    }
  }
}

Result<std::string> probe::waitPastStartupScreens(const std::vector<waitPattern>& patterns,
                                                  Duration timeout) {
  const auto until = Clock::now() + timeout;
  startupScreenAnswerer dialogs(kRows, kCols);
  dialogs.Write(output_.View());
  size_t fed = outputLength();
  size_t offset = 0;  // output before the last answer does not count
  for (;;) {
    if (!dialogs.Pending()) {
      if (std::string name = matching(patterns, offset); !name.empty()) return name;
    }
    const auto wait =
        dialogs.Pending() ? std::min(until, Clock::now() + kStartupScreenSettle) : until;
    switch (nextChunk(wait)) {
      case next::kChunk: {
        const std::string_view kept = output_.View();
        const size_t from = fed > output_.Dropped() ? fed - output_.Dropped() : 0;
        dialogs.Write(kept.substr(std::min(from, kept.size())));
        fed = outputLength();
        continue;
      }
      case next::kEnd:
        return ErrEOF();
      case next::kCancelled:
        return ctx_.Err();
      case next::kTimeout:
        break;
    }
    if (!dialogs.Pending() || Clock::now() >= until) {
      if (dialogs.Pending()) {
        return Wrapf(timeoutError(patterns), "at the {} screen: {}",
                     startupScreenName(dialogs.LastSeen()), timeoutError(patterns).message());
      }
      return timeoutError(patterns);
    }
    Result<std::string> keys = dialogs.Answer();
    if (!keys.ok()) return keys.error();
    writeKeys(*keys);
    offset = outputLength();
  }
}

Error probe::waitFor(std::string_view expr, Duration timeout) {
  Result<std::string> r = waitForAny({makeWaitPattern(std::string(expr), expr)}, timeout);
  return r.ok() ? Error() : r.error();
}

void probe::drain() {
  for (const terminal::Output& chunk : session_->Output().Drain()) append(chunk.Text);
}

}  // namespace vumo::adapters::cli::status
