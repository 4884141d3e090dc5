// Child sessions on a pseudo-terminal or on pipes: one implementation for both, whose
// reader cuts the output into items and whose writes wait for room only as long as the
// writer's context and the session's life allow.
#include "apps/node/internal/terminal/session.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "packages/base/line_splitter.h"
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

// How the child is attached: what its input side is, how its output is cut into items,
// and how a prompt is written.
enum class attachment { terminal, pipes };

class sessionImpl final : public Session {
 public:
  sessionImpl(attachment how, std::unique_ptr<Process> cmd, UniqueFd input, UniqueFd output,
              Context life, CancelFunc end)
      : how_(how),
        cmd_(std::move(cmd)),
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
  UsageSpan BeginUsageSpan() const override { return cmd_->BeginUsageSpan(); }
  Error WriteInput(const Context& ctx, std::string_view data) override;
  Error WritePrompt(const Context& ctx, std::string_view prompt) override;

 private:
  void readLoop();
  // Hands one item to the owner; false once Close came first.
  bool deliver(terminal::Output item);
  // Cuts what one read returned into items (whole on a terminal, lines on pipes); false
  // once Close came first.
  bool deliverRead(std::string_view text);
  bool deliverLine(std::string_view line);
  Error writeLocked(const Context& ctx, std::string_view data);
  Error typePrompt(const Context& ctx, std::string_view prompt);
  const Error& closedError() const;

  const attachment how_;
  const std::unique_ptr<Process> cmd_;
  // The child's input side (the terminal's master side, or the standard-input pipe), for
  // writes and control calls, closed by Close under mu_; and its output side (a duplicate
  // of the master side, or the standard-output pipe), read and closed only by the reader,
  // so that Close never closes a descriptor while another thread waits on it.
  UniqueFd input_;
  UniqueFd output_;
  // Ended by Close: the child's group is killed (the process is bound to it), the reader
  // stops, and a writer waiting for room gives up.
  const Context life_;
  const CancelFunc end_;

  // The reader appends while any task takes a snapshot; this lock guards only the tail, so
  // a writer blocked under mu_ never stalls the reader.
  std::mutex tailMu_;
  TailBuffer tail_{kTailMax};
  BoundedQueue<terminal::Output> outputCh_{kOutputQueue};
  BoundedQueue<Error> doneCh_{1};

  // On pipes, the reader's: a longer line than kMaxLine goes out in pieces rather than
  // silencing the session, so nothing is lost and memory stays bounded.
  LineSplitter lines_{kMaxLine, LineSplitter::Overlong::kSplit};

  std::mutex mu_;  // guards closed_ and every write to input_
  bool closed_ = false;
  std::thread reader_;
};

const Error& sessionImpl::closedError() const {
  static const Error pipeClosed = Error::New("file already closed");
  return how_ == attachment::terminal ? errClosed() : pipeClosed;
}

bool sessionImpl::deliver(terminal::Output item) {
  {
    std::lock_guard lock(tailMu_);
    tail_.Append(item.Text);
  }
  // Waits while the queue is full; the item is dropped only when Close comes first.
  return outputCh_.Push(std::move(item), {&life_.DoneSignal()}) == QueueStatus::kOk;
}

bool sessionImpl::deliverLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  return deliver(terminal::Output{std::move(text), std::string(line)});
}

bool sessionImpl::deliverRead(std::string_view text) {
  if (how_ == attachment::terminal) return deliver(terminal::Output{std::string(text), ""});
  lines_.Feed(text);
  while (std::optional<std::string_view> line = lines_.Next()) {
    if (!deliverLine(*line)) return false;
  }
  return true;
}

void sessionImpl::readLoop() {
  std::string buf(kReadChunk, '\0');
  bool open = true;
  while (open) {
    // Ends with an error or end of file once the child and everything else holding its
    // output are gone (or at once after Close); after the child exits it reads what is
    // left.
    Result<size_t> n = cmd_->Read(output_.get(), buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    open = deliverRead(std::string_view(buf.data(), *n));
  }
  // On pipes, a last line without "\n" (nothing is held on a terminal).
  std::optional<std::string_view> last = lines_.Finish();
  if (open && last) deliverLine(*last);
  output_.reset();
  Error exit = cmd_->Wait();
  // A limit of the child's control group that ended it says more than the signal did.
  if (exit && cmd_->LimitError()) exit = cmd_->LimitError();
  doneCh_.Push(std::move(exit));
  doneCh_.Close();
  outputCh_.Close();
}

// Writes all of `data`, waiting for room while the child does not read, unless `ctx` ends
// or the session closes first. Requires mu_, held, and an open session.
Error sessionImpl::writeLocked(const Context& ctx, std::string_view data) {
  Error err = cmd_->Write(input_.get(), data, ctx);
  // The process's context is the session's life: once it has ended, Close came.
  if (err && life_.Done()) return closedError();
  return err;
}

Error sessionImpl::WriteInput(const Context& ctx, std::string_view data) {
  std::lock_guard lock(mu_);
  if (closed_) return closedError();
  return writeLocked(ctx, data);
}

Error sessionImpl::WritePrompt(const Context& ctx, std::string_view prompt) {
  if (how_ == attachment::terminal) return typePrompt(ctx, prompt);
  std::string line(prompt);
  line += '\n';
  return WriteInput(ctx, line);
}

Error sessionImpl::typePrompt(const Context& ctx, std::string_view raw) {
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
  if (closed_) return closedError();
  if (rows == 0 || cols == 0) {
    return Error::New("invalid terminal size: rows and cols must be greater than 0");
  }
  if (how_ != attachment::terminal) return Error::New("no terminal to resize");
  if (!input_.valid()) return Error::New("terminal input is not a file");
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(input_.get(), TIOCSWINSZ, &ws) < 0) return errnoError("resize", errno);
  return Error();
}

Error sessionImpl::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (closed_) return closedError();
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
  spec.containment = opts.Containment;
  spec.limits = opts.Limits;
  Result<std::unique_ptr<Process>> cmd = Process::Start(life, spec);
  if (!cmd.ok()) {
    end();
    return Wrap(cmd.error(), "pty start");
  }
  // Only the child holds the terminal's secondary side now, so reading the master side
  // fails once the child and what it started on the terminal are gone.
  term->slave.reset();
  return std::unique_ptr<Session>(
      std::make_unique<sessionImpl>(attachment::terminal, std::move(cmd).value(),
                                    std::move(term->master), std::move(output), life, end));
}

Result<std::unique_ptr<Session>> StartPipeSession(const Context& /*ctx*/, const Options& opts) {
  // The child's life is the session's, not the caller's context's.
  auto [life, end] = Context::WithCancel(Context::Background());
  ProcessSpec spec{.program = opts.Command,
                   .args = opts.Args,
                   .env = opts.Env,
                   .stdin_pipe = true,
                   .stdout_pipe = true,
                   .stderr_mode = ProcessSpec::Stderr::kNull,
                   .own_process_group = true,
                   .containment = opts.Containment,
                   .limits = opts.Limits};
  Result<std::unique_ptr<Process>> cmd = Process::Start(life, spec);
  if (!cmd.ok()) {
    end();
    return Wrap(cmd.error(), "start");
  }
  UniqueFd input = std::move((*cmd)->Stdin());
  UniqueFd output = std::move((*cmd)->Stdout());
  return std::unique_ptr<Session>(std::make_unique<sessionImpl>(
      attachment::pipes, std::move(cmd).value(), std::move(input), std::move(output), life, end));
}

}  // namespace vumo::terminal
