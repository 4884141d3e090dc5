#include "apps/node/internal/adapters/cli/status/probe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "apps/node/internal/adapters/cli/status/screen.h"

namespace vumo::adapters::cli::status {
namespace {

constexpr auto kKeyDelay = std::chrono::milliseconds(50);

Error sysError(std::string_view step, int errnum) {
  return Errorf("{}: {}", step, ErrnoText(errnum));
}

struct terminalPair {
  UniqueFd master;
  UniqueFd slave;
};

// A fresh pseudo-terminal of rows x cols. The master side is non-blocking: the reader
// polls it, and a keystroke to a tool that stopped reading is dropped rather than waited
// on.
Result<terminalPair> openTerminal(int rows, int cols) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return sysError("open terminal", errno);
  if (::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0) {
    return sysError("unlock terminal", errno);
  }
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) return sysError("terminal name", errno);
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return sysError("open terminal", errno);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(cols);
  if (::ioctl(master.get(), TIOCSWINSZ, &size) < 0) return sysError("set terminal size", errno);
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return sysError("set terminal non-blocking", errno);
  }
  return terminalPair{std::move(master), std::move(slave)};
}

}  // namespace

waitPattern makeWaitPattern(std::string name, std::string_view expr) {
  return waitPattern{std::move(name), std::make_shared<const RE2>(expr)};
}

Result<std::unique_ptr<probe>> probe::start(const Context& ctx, const std::string& command,
                                            std::vector<std::string> args) {
  auto p = std::unique_ptr<probe>(new probe());
  std::tie(p->ctx_, p->cancel_) = Context::WithCancel(ctx);
  Result<terminalPair> term = openTerminal(kRows, kCols);
  if (!term.ok()) return Wrap(term.error(), "failed to start pty");
  ProcessSpec spec{
      .program = command,
      .args = std::move(args),
      .env = {"TERM=xterm-256color"},
      .terminal_fd = term->slave.get(),
  };
  Result<std::unique_ptr<Process>> proc = Process::Start(p->ctx_, spec);
  if (!proc.ok()) return Wrap(proc.error(), "failed to start pty");
  p->proc_ = std::move(proc).value();
  // Only the tool holds the terminal's other side now, so the master reports the end
  // once the tool and everything it started are gone.
  term->slave.reset();
  p->master_ = std::move(term->master);
  p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
  return p;
}

probe::~probe() {
  // Ending the context kills the tool's process group (the process is bound to it), wakes
  // the reader out of its read or its wait for room, and discards what it still holds.
  if (cancel_) cancel_();
  if (reader_.joinable()) reader_.join();
  master_.reset();
  if (proc_) proc_->Wait();
}

void probe::readLoop() {
  std::string buf(kChunkBytes, '\0');
  for (;;) {
    Result<size_t> n = proc_->Read(master_.get(), buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    if (chunks_.Push(buf.substr(0, *n), {&ctx_.DoneSignal()}) != QueueStatus::kOk) break;
  }
  chunks_.Close();
}

void probe::typeText(std::string_view text) {
  for (char c : text) {
    if (ctx_.Done()) return;
    ssize_t n;
    do {
      n = ::write(master_.get(), &c, 1);
    } while (n < 0 && errno == EINTR);
    pause(kKeyDelay);
  }
}

void probe::pause(Duration d) { (void)SleepContext(ctx_, d); }

void probe::append(const std::string& chunk) {
  output_ += chunk;
  if (output_.size() > kMaxOutput) {
    const size_t cut = output_.size() - kMaxOutput;
    output_.erase(0, cut);
    dropped_ += cut;
  }
}

void probe::clearOutput() {
  dropped_ += output_.size();
  output_.clear();
}

probe::next probe::nextChunk(Clock::time_point until) {
  // Checked before taking a chunk: a tool that floods its terminal always has one ready.
  if (ctx_.Done()) return next::kCancelled;
  const auto now = Clock::now();
  if (now >= until) return next::kTimeout;
  std::string chunk;
  switch (chunks_.Pop(chunk, {&ctx_.DoneSignal()}, until - now)) {
    case QueueStatus::kOk:
      append(chunk);
      return next::kChunk;
    case QueueStatus::kClosed:
      // The reader also stops when the context ends: say why it stopped.
      return ctx_.Done() ? next::kCancelled : next::kEnd;
    case QueueStatus::kAborted:
      return next::kCancelled;
    case QueueStatus::kTimeout:
      break;
  }
  return next::kTimeout;
}

Result<std::string> probe::waitForAny(const std::vector<waitPattern>& patterns, Duration timeout,
                                      size_t offset) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    const size_t from = offset > dropped_ ? offset - dropped_ : 0;
    const std::string cleaned =
        cleanANSI(from < output_.size() ? std::string_view(output_).substr(from) : "");
    for (const waitPattern& p : patterns) {
      if (RE2::PartialMatch(cleaned, *p.pattern)) return p.name;
    }
    switch (nextChunk(until)) {
      case next::kChunk:
        continue;
      case next::kEnd:
        return ErrEOF();
      case next::kCancelled:
        return ctx_.Err();
      case next::kTimeout: {
        std::string exprs;
        for (const waitPattern& p : patterns) {
          if (!exprs.empty()) exprs += " or ";
          exprs += p.pattern->pattern();
        }
        return Errorf("timeout waiting for {}", exprs);
      }
    }
  }
}

Error probe::waitFor(std::string_view expr, Duration timeout) {
  Result<std::string> r = waitForAny({makeWaitPattern(std::string(expr), expr)}, timeout);
  return r.ok() ? Error() : r.error();
}

void probe::drain() {
  for (const std::string& chunk : chunks_.Drain()) append(chunk);
}

}  // namespace vumo::adapters::cli::status
