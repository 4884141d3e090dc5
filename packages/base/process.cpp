#include "packages/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

extern char** environ;

namespace vumo {
namespace {

// Debian 12's C library declares these without C linkage, so call the kernel directly.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// What the child reports through the exec-status pipe when it cannot run the program.
struct ChildFailure {
  int step;  // 0 exec, 1 chdir, 2 terminal, 3 descriptors
  int errnum;
};

Error errnoError(std::string_view step, int errnum) {
  if (step.empty()) return Error::New(ErrnoText(errnum));
  return Errorf("{}: {}", step, ErrnoText(errnum));
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to execute: a name with a slash as given, otherwise the first executable
// file of that name on the node's PATH.
Result<std::string> lookPath(const std::string& program) {
  if (program.empty()) return Error::New("no program given");
  if (program.find('/') != std::string::npos) return program;
  const char* env = ::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Error::New("executable file not found in $PATH");
}

std::string exitText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    return info.si_status == 0 ? std::string() : fmt::format("exit status {}", info.si_status);
  }
  const char* d = sigdescr_np(info.si_status);
  std::string text = d ? d : fmt::format("signal {}", info.si_status);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  text = "signal: " + text;
  if (info.si_code == CLD_DUMPED) text += " (core dumped)";
  return text;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void childFail(int errpipe, int step) {
  ChildFailure f{step, errno};
  (void)!::write(errpipe, &f, sizeof f);
  ::_exit(127);
}

// dup2 that also works when the descriptor already has the wanted number (dup2 would
// then keep its close-on-exec flag).
bool moveFd(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) >= 0;
}

struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int in, out, err;  // descriptors to become 0, 1, 2
  int terminal;
  bool group;
  int errpipe;
};

[[noreturn]] void runChild(const ChildSetup& c) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (c.terminal >= 0) {
    if (::setsid() < 0 || ::ioctl(c.terminal, TIOCSCTTY, 0) < 0) childFail(c.errpipe, 2);
  } else if (c.group) {
    ::setpgid(0, 0);
  }
  // Descriptors 0..2 may be among the sources; move the sources above them first.
  int in = ::fcntl(c.in, F_DUPFD_CLOEXEC, 3);
  int out = ::fcntl(c.out, F_DUPFD_CLOEXEC, 3);
  int err = ::fcntl(c.err, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0) childFail(c.errpipe, 3);
  if (!moveFd(in, 0) || !moveFd(out, 1) || !moveFd(err, 2)) childFail(c.errpipe, 3);
  if (c.dir && ::chdir(c.dir) < 0) childFail(c.errpipe, 1);
  ::execve(c.path, c.argv, c.envp);
  childFail(c.errpipe, 0);
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return errnoError("pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  out.reserve(base.size() + extra.size());
  std::unordered_map<std::string, size_t> index;
  auto add = [&](const std::string& entry) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return;
    auto [it, fresh] = index.try_emplace(entry.substr(0, eq), out.size());
    if (fresh) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  };
  for (const auto& e : base) add(e);
  for (const auto& e : extra) add(e);
  return out;
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, const ProcessSpec& spec) {
  if (ctx.Done()) return ctx.Err();
  Result<std::string> path = lookPath(spec.program);
  if (!path.ok()) return path.error();

  std::vector<std::string> argvStore{spec.program};
  argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = cStrings(argvStore);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  char* const* envPtr = environ;
  if (!spec.env.empty()) {
    std::vector<std::string> node;
    for (char** e = environ; e && *e; ++e) node.emplace_back(*e);
    envStore = MergeEnv(node, spec.env);
    envp = cStrings(envStore);
    envPtr = envp.data();
  }

  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid()) return errnoError("open /dev/null", errno);
  auto proc = std::unique_ptr<Process>(new Process());
  Pipe in, out, err;
  bool useTerminal = spec.terminal_fd >= 0;
  if (!useTerminal) {
    for (auto [want, pipe] : {std::pair{spec.stdin_pipe, &in}, std::pair{spec.stdout_pipe, &out},
                              std::pair{spec.stderr_mode == ProcessSpec::Stderr::kPipe, &err}}) {
      if (!want) continue;
      Result<Pipe> p = makePipe();
      if (!p.ok()) return p.error();
      *pipe = std::move(p).value();
    }
  }
  Result<Pipe> status = makePipe();
  if (!status.ok()) return status.error();

  ChildSetup setup{};
  setup.path = path->c_str();
  setup.argv = argv.data();
  setup.envp = envPtr;
  setup.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  setup.terminal = spec.terminal_fd;
  setup.group = spec.own_process_group;
  setup.errpipe = status->write.get();
  if (useTerminal) {
    setup.in = setup.out = setup.err = spec.terminal_fd;
  } else {
    setup.in = in.read.valid() ? in.read.get() : devnull.get();
    setup.out = out.write.valid() ? out.write.get() : devnull.get();
    switch (spec.stderr_mode) {
      case ProcessSpec::Stderr::kPipe:
        setup.err = err.write.get();
        break;
      case ProcessSpec::Stderr::kMerge:
        setup.err = setup.out;
        break;
      case ProcessSpec::Stderr::kNull:
        setup.err = devnull.get();
        break;
    }
  }

  // With every signal blocked no handler of the node can run in the child before it has
  // reset the dispositions.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) runChild(setup);
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return errnoError("fork", forkErr);
  if (spec.own_process_group && !useTerminal) ::setpgid(pid, pid);  // no race with killpg

  proc->pid_ = pid;
  proc->group_ = spec.own_process_group || useTerminal;
  // The child is ours and unreaped, so this pid cannot have been recycled yet.
  proc->pidfd_ = UniqueFd(pidfdOpen(pid));
  int pidfdErr = errno;
  status->write.reset();
  in.read.reset();
  out.write.reset();
  err.write.reset();
  // Read tries the pipe before it polls (see there); the child's ends stay blocking.
  for (const UniqueFd* r : {&out.read, &err.read}) {
    if (r->valid()) (void)::fcntl(r->get(), F_SETFL, ::fcntl(r->get(), F_GETFL) | O_NONBLOCK);
  }

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(status->read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof failure || !proc->pidfd_.valid()) {
    if (!proc->pidfd_.valid()) ::kill(pid, SIGKILL);
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    proc->reaped_ = true;
    if (!proc->pidfd_.valid()) return errnoError("pidfd_open", pidfdErr);
    static constexpr const char* steps[] = {"", "chdir", "set controlling terminal", "dup2"};
    return errnoError(steps[failure.step < 4 && failure.step >= 0 ? failure.step : 0],
                      failure.errnum);
  }

  proc->stdin_ = std::move(in.write);
  proc->stdout_ = std::move(out.read);
  proc->stderr_ = std::move(err.read);
  proc->ctx_ = ctx;
  Process* self = proc.get();
  proc->killOnDone_ = ctx.OnDone([self] { self->Kill(); });
  return proc;
}

Process::~Process() {
  killOnDone_.Reset();
  if (pid_ <= 0) return;
  std::lock_guard lock(mu_);
  if (reaped_) return;
  signalLocked(SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PIDFD, pidfd_.get(), &info, WEXITED) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

int Process::signalLocked(int sig) {
  if (reaped_) return 0;
  if (group_) return ::killpg(pid_, sig);
  return pidfdSendSignal(pidfd_.get(), sig);
}

void Process::Kill() {
  std::lock_guard lock(mu_);
  signalLocked(SIGKILL);
}

Error Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (signalLocked(sig) < 0 && errno != ESRCH) return errnoError("signal", errno);
  return Error();
}

bool Process::Exited() const {
  pollfd p{pidfd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void Process::noteExit() {
  std::lock_guard lock(mu_);
  if (exitedAt_) return;
  exitedAt_ = Clock::now();
  // The leader is gone but still unreaped, so its group id is still its own: end the
  // helpers it left behind, which would otherwise hold its pipes open.
  if (group_ && !reaped_) ::killpg(pid_, SIGKILL);
}

Result<size_t> Process::Read(int fd, char* buf, size_t n) {
  std::optional<Clock::time_point> idleUntil;
  while (true) {
    if (ctx_.Done()) return size_t{0};
    std::optional<Clock::time_point> exitedAt;
    {
      std::lock_guard lock(mu_);
      exitedAt = exitedAt_;
    }
    if (!exitedAt) {
      // A tool that streams keeps its pipe full: then one call reads it, and only an
      // empty pipe waits in poll. After the exit every read goes through the drain window.
      ssize_t k = ::read(fd, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errnoError("read", errno);
    }
    pollfd fds[3] = {{fd, POLLIN, 0}, {ctx_.Fd(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}};
    int timeout = -1;
    nfds_t count = exitedAt ? 2 : 3;
    if (exitedAt) {
      auto now = Clock::now();
      if (!idleUntil) idleUntil = now + kDrainIdle;
      auto until = std::min(*idleUntil, *exitedAt + kDrainLimit);
      if (now >= until) return size_t{0};
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
    }
    int r = ::poll(fds, count, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoError("poll", errno);
    }
    if (r == 0) continue;  // the drain window is checked at the top
    if (fds[1].revents) return size_t{0};
    if (fds[0].revents) {
      ssize_t k = ::read(fd, buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno == EINTR || errno == EAGAIN) continue;
      return errnoError("read", errno);
    }
    if (count == 3 && fds[2].revents) noteExit();
  }
}

Error Process::Wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return result_;
  }
  pollfd p{pidfd_.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  noteExit();
  // Reaping under the lock keeps Kill from signalling a group id that was just freed.
  std::lock_guard lock(mu_);
  if (reaped_) return result_;
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PIDFD, pidfd_.get(), &info, WEXITED)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (r < 0) {
    result_ = errnoError("wait", errno);
  } else {
    std::string text = exitText(info);
    result_ = text.empty() ? Error() : Error::New(std::move(text));
  }
  return result_;
}

}  // namespace vumo
