#include "packages/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

// The one call that starts a child: posix_spawn, which clones without copying the node's
// memory and resumes the node once the program runs (or has failed to), so a start costs
// the same whatever the node's size and leaves no window in which a node thread's signal
// handler or lock can reach the child. The file actions give the child its standard
// descriptors and then close every other one, whoever opened it and whatever its
// close-on-exec flag: a tool must not hold an HTTP stream's socket or a session's pipe.
class SpawnPlan {
 public:
  SpawnPlan() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnPlan() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;

  // Every signal at its default disposition and none blocked, whatever the node has set.
  void defaultSignals() {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    note(::posix_spawnattr_setsigdefault(&attr_, &all));
    note(::posix_spawnattr_setsigmask(&attr_, &none));
    flags_ |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  }
  void ownGroup() {
    note(::posix_spawnattr_setpgroup(&attr_, 0));
    flags_ |= POSIX_SPAWN_SETPGROUP;
  }
  // A new session whose controlling terminal is `path`: a session leader without one
  // acquires the first terminal it opens, which also becomes descriptors 0, 1 and 2.
  void terminalSession(const char* path) {
    flags_ |= POSIX_SPAWN_SETSID;
    note(::posix_spawn_file_actions_addopen(&actions_, 0, path, O_RDWR, 0));
    note(::posix_spawn_file_actions_adddup2(&actions_, 0, 1));
    note(::posix_spawn_file_actions_adddup2(&actions_, 0, 2));
  }
  // `in`, `out` and `err` must not be 0, 1 or 2 themselves (see aboveStdio).
  void standardStreams(int in, int out, int err) {
    note(::posix_spawn_file_actions_adddup2(&actions_, in, 0));
    note(::posix_spawn_file_actions_adddup2(&actions_, out, 1));
    note(::posix_spawn_file_actions_adddup2(&actions_, err, 2));
  }
  void changeDir(int dirfd) { note(::posix_spawn_file_actions_addfchdir_np(&actions_, dirfd)); }
  // Last: the earlier actions may still use the descriptors it closes.
  void closeTheRest() { note(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)); }

  // The child's pid, or the errno of the step that failed (the C library reaps a child
  // that could not execute the program).
  Result<pid_t> spawn(const char* path, char* const* argv, char* const* envp) {
    if (rc_ != 0) return errnoError("spawn", rc_);
    note(::posix_spawnattr_setflags(&attr_, flags_));
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path, &actions_, &attr_, argv, envp);
    if (rc != 0) return errnoError("", rc);
    return pid;
  }

 private:
  void note(int rc) {
    if (rc_ == 0) rc_ = rc;
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  short flags_ = 0;
  int rc_ = 0;
};

// A source for the child's descriptor 0, 1 or 2 that is itself one of those numbers (the
// node may run with them closed) would be overwritten by an earlier dup2 of the plan:
// such a source is copied above 2 into `keep` first.
Result<int> aboveStdio(int fd, UniqueFd& keep) {
  if (fd > 2) return fd;
  keep = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!keep.valid()) return errnoError("dup", errno);
  return keep.get();
}

// The child's working folder, opened by the node so that a missing or unsearchable folder
// fails with the same text chdir would give.
Result<UniqueFd> openWorkDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errnoError("chdir", errno);
  if (::access(dir.c_str(), X_OK) != 0) return errnoError("chdir", errno);
  return fd;
}

// The terminal's path: the child opens it itself, which makes it the controlling terminal
// of the child's new session.
Result<std::string> terminalPath(int fd) {
  char name[256];
  int rc = ::ttyname_r(fd, name, sizeof name);
  if (rc != 0) return errnoError("set controlling terminal", rc);
  return std::string(name);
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

  SpawnPlan plan;
  plan.defaultSignals();
  UniqueFd dirFd;
  if (!spec.dir.empty()) {
    Result<UniqueFd> d = openWorkDir(spec.dir);
    if (!d.ok()) return d.error();
    dirFd = std::move(d).value();
  }
  bool useTerminal = spec.terminal_fd >= 0;
  Pipe in, out, err;
  UniqueFd devnull, keep[3];
  if (useTerminal) {
    Result<std::string> tty = terminalPath(spec.terminal_fd);
    if (!tty.ok()) return tty.error();
    plan.terminalSession(tty->c_str());
  } else {
    devnull = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull.valid()) return errnoError("open /dev/null", errno);
    for (auto [want, pipe] : {std::pair{spec.stdin_pipe, &in}, std::pair{spec.stdout_pipe, &out},
                              std::pair{spec.stderr_mode == ProcessSpec::Stderr::kPipe, &err}}) {
      if (!want) continue;
      Result<Pipe> p = makePipe();
      if (!p.ok()) return p.error();
      *pipe = std::move(p).value();
    }
    int src[3] = {in.read.valid() ? in.read.get() : devnull.get(),
                  out.write.valid() ? out.write.get() : devnull.get(), devnull.get()};
    if (spec.stderr_mode == ProcessSpec::Stderr::kPipe) src[2] = err.write.get();
    if (spec.stderr_mode == ProcessSpec::Stderr::kMerge) src[2] = src[1];
    for (int i = 0; i < 3; ++i) {
      Result<int> fd = aboveStdio(src[i], keep[i]);
      if (!fd.ok()) return fd.error();
      src[i] = *fd;
    }
    plan.standardStreams(src[0], src[1], src[2]);
    if (spec.own_process_group) plan.ownGroup();
  }
  if (dirFd.valid()) plan.changeDir(dirFd.get());
  plan.closeTheRest();

  Result<pid_t> pid = plan.spawn(path->c_str(), argv.data(), envPtr);
  if (!pid.ok()) return pid.error();

  auto proc = std::unique_ptr<Process>(new Process());
  proc->pid_ = *pid;
  proc->group_ = spec.own_process_group || useTerminal;
  // The child is ours and unreaped, so this pid cannot have been recycled yet.
  proc->pidfd_ = UniqueFd(pidfdOpen(*pid));
  if (!proc->pidfd_.valid()) {
    int pidfdErr = errno;
    ::kill(*pid, SIGKILL);
    int ws;
    while (::waitpid(*pid, &ws, 0) < 0 && errno == EINTR) {
    }
    proc->reaped_ = true;
    return errnoError("pidfd_open", pidfdErr);
  }
  // Read tries the pipe before it polls (see there), and Write waits for room in poll
  // rather than in write; the child's ends stay blocking.
  for (const UniqueFd* r : {&in.write, &out.read, &err.read}) {
    if (r->valid()) (void)::fcntl(r->get(), F_SETFL, ::fcntl(r->get(), F_GETFL) | O_NONBLOCK);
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

namespace {

// Keeps SIGPIPE from the calling thread while it lives: a child that has closed its input
// must fail the write with EPIPE, not end the node. A SIGPIPE raised meanwhile is taken
// off the thread's pending set before the old mask returns, unless one was pending before.
class sigpipeHold {
 public:
  sigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~sigpipeHold() {
    if (!wasPending_) {
      const timespec none{};
      while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  sigpipeHold(const sigpipeHold&) = delete;
  sigpipeHold& operator=(const sigpipeHold&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
};

}  // namespace

Error Process::Write(int fd, std::string_view data, const Context& ctx) {
  sigpipeHold hold;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      // A child being killed for its context closes its input: say why.
      return ctx_.Done() ? ctx_.Err() : errnoError("write", errno);
    }
    pollfd fds[3] = {{fd, POLLOUT, 0}, {ctx_.Fd(), POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) return errnoError("poll", errno);
    if (fds[1].revents) return ctx_.Err();
    if (fds[2].revents) return ctx.Err();
  }
  return Error();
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
