#include "apps/node/internal/terminal/session.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "packages/base/posix.h"
#include "packages/base/process.h"
#include "packages/base/tail_buffer.h"
#include "packages/base/text.h"

namespace vumo::terminal {
namespace {

constexpr uint16_t kDefaultRows = 80;
constexpr uint16_t kDefaultCols = 240;

const Error& errClosed() {
  static const Error e = Error::New("terminal session closed");
  return e;
}

Error errnoError(std::string_view step, int errnum) {
  return Errorf("{}: {}", step, ErrnoText(errnum));
}

struct terminalPair {
  UniqueFd master;  // non-blocking, so that no write or read can hold a thread for ever
  UniqueFd slave;
};

// A new pseudo-terminal of the given size. Both sides are close-on-exec, so that no
// other program the node starts meanwhile keeps this terminal alive.
Result<terminalPair> openTerminal(uint16_t rows, uint16_t cols) {
  terminalPair p;
  p.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master.valid()) return errnoError("open terminal", errno);
  if (::grantpt(p.master.get()) < 0 || ::unlockpt(p.master.get()) < 0) {
    return errnoError("unlock terminal", errno);
  }
  char name[128];
  if (::ptsname_r(p.master.get(), name, sizeof name) != 0) return errnoError("ptsname", errno);
  p.slave = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave.valid()) return errnoError(fmt::format("open {}", name), errno);
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(p.master.get(), TIOCSWINSZ, &ws) < 0) return errnoError("set size", errno);
  int flags = ::fcntl(p.master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.master.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return errnoError("set non-blocking", errno);
  }
  return p;
}

class sessionImpl final : public Session {
 public:
  sessionImpl(std::unique_ptr<Process> cmd, UniqueFd input, UniqueFd output, Context life,
              CancelFunc end)
      : cmd_(std::move(cmd)),
        input_(std::move(input)),
        output_(std::move(output)),
        life_(std::move(life)),
        end_(std::move(end)) {
    reader_ = std::thread([this] { readLoop(); });
  }

  ~sessionImpl() override {
    Close();
    reader_.join();
  }

  Error Close() override;
  QueueReceiver<Error> Done() override { return QueueReceiver(doneCh_); }
  QueueReceiver<terminal::Output> Output() override { return QueueReceiver(outputCh_); }
  Error Resize(uint16_t rows, uint16_t cols) override;
  Error Signal(int sig) override;
  terminal::Snapshot Snapshot() override {
    std::lock_guard lock(tailMu_);
    return terminal::Snapshot{tail_.String()};
  }
  Error WriteInput(const Context& ctx, std::string_view data) override;
  Error WritePrompt(const Context& ctx, std::string_view prompt) override;

 private:
  void readLoop();
  Error writeLocked(const Context& ctx, std::string_view data);

  const std::unique_ptr<Process> cmd_;
  // The terminal's master side twice: `input_` for writes and control calls, closed by
  // Close under mu_; `output_`, a duplicate, read and closed only by the reader, so that
  // Close never closes a descriptor while another thread waits on it.
  UniqueFd input_;
  UniqueFd output_;
  // Ended by Close: the child's group is killed (the process is bound to it), the reader
  // stops, and a writer waiting for room in the terminal gives up.
  const Context life_;
  const CancelFunc end_;

  // The reader appends while any task takes a snapshot; this lock guards only the tail, so
  // a writer blocked under mu_ never stalls the reader.
  std::mutex tailMu_;
  TailBuffer tail_{kTailMax};
  BoundedQueue<terminal::Output> outputCh_{kOutputQueue};
  BoundedQueue<Error> doneCh_{1};

  std::mutex mu_;  // guards closed_ and every write to input_
  bool closed_ = false;
  std::thread reader_;
};

void sessionImpl::readLoop() {
  std::string buf(kReadChunk, '\0');
  for (;;) {
    // Ends with an error once the child and everything else holding the terminal are gone
    // (or with nothing once Close ran); after the child exits it reads what is left.
    Result<size_t> n = cmd_->Read(output_.get(), buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    std::string text(buf.data(), *n);
    {
      std::lock_guard lock(tailMu_);
      tail_.Append(text);
    }
    // Waits while the queue is full; the chunk is dropped only when Close comes first.
    if (outputCh_.Push(terminal::Output{std::move(text)}, {&life_.DoneSignal()}) !=
        QueueStatus::kOk) {
      break;
    }
  }
  output_.reset();
  doneCh_.Push(cmd_->Wait());
  doneCh_.Close();
  outputCh_.Close();
}

// Writes all of `data`, waiting for room while the child does not read, unless `ctx` ends
// or the session closes first. Requires mu_, held, and an open session.
Error sessionImpl::writeLocked(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(input_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return errnoError("write", errno);
    pollfd fds[3] = {{input_.get(), POLLOUT, 0}, {life_.Fd(), POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return errnoError("poll", errno);
    if (fds[1].revents) return errClosed();
    if (fds[2].revents) return ctx.Err();
  }
  return Error();
}

Error sessionImpl::WriteInput(const Context& ctx, std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return errClosed();
  return writeLocked(ctx, data);
}

Error sessionImpl::WritePrompt(const Context& ctx, std::string_view raw) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return errClosed();
  }
  const std::string typable = TypablePrompt(raw);
  std::string_view prompt = typable;
  while (!prompt.empty()) {
    size_t width = 1;
    char32_t r = DecodeRune(prompt, &width);
    std::string ch;
    if (r == kInvalidRune) {
      AppendUtf8(ch, 0xFFFD);
    } else {
      ch.assign(prompt.substr(0, width));
    }
    prompt.remove_prefix(width);
    {
      // Held per character only, so Close and other writers get in between.
      std::lock_guard lock(mu_);
      if (closed_) return errClosed();
      if (Error err = writeLocked(ctx, ch)) return err;
    }
    if (Error err = SleepContext(ctx, terminalInputDelay)) return err;
  }
  std::lock_guard lock(mu_);
  if (closed_) return errClosed();
  return writeLocked(ctx, "\r");
}

Error sessionImpl::Resize(uint16_t rows, uint16_t cols) {
  std::lock_guard lock(mu_);
  if (closed_) return errClosed();
  if (rows == 0 || cols == 0) {
    return Error::New("invalid terminal size: rows and cols must be greater than 0");
  }
  if (!input_.valid()) return Error::New("terminal input is not a file");
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(input_.get(), TIOCSWINSZ, &ws) < 0) return errnoError("resize", errno);
  return Error();
}

Error sessionImpl::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (closed_) return errClosed();
  if (!cmd_) return Error::New("no process to signal");
  return cmd_->Signal(sig);
}

Error sessionImpl::Close() {
  // First, without the lock: a writer waiting for a child that never reads holds the lock
  // until this wakes it.
  end_();
  std::lock_guard lock(mu_);
  if (closed_) return Error();
  closed_ = true;
  int rc = ::close(input_.release());
  int closeErr = errno;
  if (cmd_) cmd_->Kill();
  // A descriptor closed elsewhere already counts as closed.
  if (rc < 0 && closeErr != EBADF && closeErr != EINTR) return errnoError("close", closeErr);
  return Error();
}

}  // namespace

std::string TypablePrompt(std::string_view prompt, size_t* dropped) {
  std::string out;
  out.reserve(prompt.size());
  size_t removed = 0;
  for (char c : prompt) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && c != '\t' && c != '\n' && c != '\r') || b == 0x7f) {
      removed++;
    } else {
      out += c;
    }
  }
  if (dropped) *dropped = removed;
  return out;
}

Result<std::unique_ptr<Session>> StartSession(const Context& /*ctx*/, const Options& opts) {
  uint16_t rows = opts.Rows ? opts.Rows : kDefaultRows;
  uint16_t cols = opts.Cols ? opts.Cols : kDefaultCols;
  Result<terminalPair> term = openTerminal(rows, cols);
  if (!term.ok()) return Wrap(term.error(), "pty start");
  UniqueFd output(::fcntl(term->master.get(), F_DUPFD_CLOEXEC, 0));
  if (!output.valid()) return Wrap(errnoError("dup terminal", errno), "pty start");

  // The child's life is the session's, not the caller's context's.
  auto [life, end] = Context::WithCancel(Context::Background());
  ProcessSpec spec;
  spec.program = opts.Command;
  spec.args = opts.Args;
  spec.env = opts.Env;
  spec.terminal_fd = term->slave.get();
  Result<std::unique_ptr<Process>> cmd = Process::Start(life, spec);
  if (!cmd.ok()) {
    end();
    return Wrap(cmd.error(), "pty start");
  }
  // Only the child holds the terminal's secondary side now, so reading the master side
  // fails once the child and what it started on the terminal are gone.
  term->slave.reset();
  return std::unique_ptr<Session>(std::make_unique<sessionImpl>(
      std::move(cmd).value(), std::move(term->master), std::move(output), life, end));
}

}  // namespace vumo::terminal
