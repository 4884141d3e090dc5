#include "packages/base/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

// The children `Process` owns and reaps itself. The node as subreaper reaps every other
// child it has (orphans it adopted), never one of these; a start holds the lock from the
// clone until the child is listed, so no sweep sees it unlisted.
std::mutex& childrenMu() {
  static std::mutex mu;
  return mu;
}
std::set<pid_t>& ownChildren() {
  static std::set<pid_t> pids;
  return pids;
}

void forgetChild(pid_t pid) {
  std::lock_guard lock(childrenMu());
  ownChildren().erase(pid);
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

// The start into a control group: clone3 with CLONE_INTO_CGROUP, so the child is in its
// unified group from its first instruction, and a v1 group's cgroup.procs written by the
// child before it execs (membership there is per process, inherited by everything it
// forks). posix_spawn cannot do either. CLONE_VFORK holds the node's thread until the
// program runs or the child has failed. Where it can (x86-64), the child shares the
// node's memory (CLONE_VM) as posix_spawn's does, on a stack of its own: copying the
// node's page tables for a child that execs at once cost milliseconds on the path to a
// run's first output. Elsewhere the child gets its own copy of the node's memory. The
// child makes system calls only: everything it needs is made before the clone.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const std::vector<int>* joinFds = nullptr;
  // The same, copied where the shared-memory child reads them without library code.
  static constexpr size_t kMaxJoin = 8;
  int join[kMaxJoin] = {};
  size_t joinCount = 0;
  bool newGroup = false;
  const char* tty = nullptr;  // a new session on this terminal, else `src` as 0, 1, 2
  int src[3] = {-1, -1, -1};
  int dirfd = -1;
  int errfd = -1;  // close-on-exec: the child reports a failed step here
};

enum ChildStep : int { kExec, kJoin, kNewGroup, kTerminal, kStreams, kChdir };

[[noreturn]] void childFailed(int errfd, int step) {
  int rec[2] = {step, errno};
  (void)!::write(errfd, rec, sizeof rec);
  ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& p) {
  auto fail = [&p](int step) { childFailed(p.errfd, step); };
  for (int fd : *p.joinFds) {
    if (::write(fd, "0", 1) < 0) fail(kJoin);
  }
  if (p.tty != nullptr) {
    if (::setsid() < 0) fail(kNewGroup);
    int fd = ::open(p.tty, O_RDWR);
    if (fd < 0) fail(kTerminal);
    for (int i = 0; i < 3; ++i) {
      if (fd != i && ::dup2(fd, i) < 0) fail(kStreams);
    }
    if (fd > 2) ::close(fd);
  } else {
    if (p.newGroup && ::setpgid(0, 0) < 0) fail(kNewGroup);
    for (int i = 0; i < 3; ++i) {
      if (::dup2(p.src[i], i) < 0) fail(kStreams);
    }
  }
  if (p.dirfd >= 0 && ::fchdir(p.dirfd) < 0) fail(kChdir);
  // Every other descriptor closes at exec, the error pipe included.
  (void)::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  childFailed(p.errfd, kExec);
}

#ifndef CLONE_INTO_CGROUP
#define CLONE_INTO_CGROUP 0x200000000ULL
#endif

#if defined(__x86_64__)
// The shared-memory child. It runs on its own stack, in the node's memory, while the
// node's thread waits, so it must not touch anything the node uses: no library call (the
// sanitizers' interceptors keep state), no errno, nothing instrumented; only the plan
// and system calls made here.
#define VUMO_BARE_CHILD __attribute__((no_sanitize("address", "thread", "undefined")))

VUMO_BARE_CHILD __attribute__((always_inline)) inline long bareSyscall(long n, long a = 0,
                                                                       long b = 0, long c = 0,
                                                                       long d = 0) {
  register long r10 asm("r10") = d;
  long ret;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return ret;
}

// clone3 with a stack for the child: the child starts on that stack inside this
// trampoline, calls fn(arg) (which never returns) and could not return through the
// caller's frames anyway. The parent gets the pid or -errno.
extern "C" long vumo_clone3_call(void* args, size_t size, void (*fn)(void*), void* arg);
asm(R"(
  .text
  .p2align 4
  .globl vumo_clone3_call
  .hidden vumo_clone3_call
  .type vumo_clone3_call, @function
vumo_clone3_call:
  endbr64
  mov %rdx, %r8
  mov %rcx, %r9
  mov $435, %eax
  syscall
  test %rax, %rax
  jnz 1f
  xor %ebp, %ebp
  mov %r9, %rdi
  call *%r8
  mov $127, %edi
  mov $231, %eax
  syscall
  hlt
1:
  ret
  .size vumo_clone3_call, .-vumo_clone3_call
)");

[[noreturn]] VUMO_BARE_CHILD void bareChild(void* arg) {
  const ChildPlan& p = *static_cast<const ChildPlan*>(arg);
  int step = kExec;
  long rc = 0;
  for (size_t i = 0; i < p.joinCount; ++i) {
    if ((rc = bareSyscall(SYS_write, p.join[i], reinterpret_cast<long>("0"), 1)) < 0) {
      step = kJoin;
      goto failed;
    }
  }
  if (p.tty != nullptr) {
    if ((rc = bareSyscall(SYS_setsid)) < 0) {
      step = kNewGroup;
      goto failed;
    }
    long fd = bareSyscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(p.tty), O_RDWR);
    if (fd < 0) {
      rc = fd;
      step = kTerminal;
      goto failed;
    }
    for (long i = 0; i < 3; ++i) {
      if (fd != i && (rc = bareSyscall(SYS_dup2, fd, i)) < 0) {
        step = kStreams;
        goto failed;
      }
    }
    if (fd > 2) bareSyscall(SYS_close, fd);
  } else {
    if (p.newGroup && (rc = bareSyscall(SYS_setpgid, 0, 0)) < 0) {
      step = kNewGroup;
      goto failed;
    }
    for (long i = 0; i < 3; ++i) {
      if ((rc = bareSyscall(SYS_dup2, p.src[i], i)) < 0) {
        step = kStreams;
        goto failed;
      }
    }
  }
  if (p.dirfd >= 0 && (rc = bareSyscall(SYS_fchdir, p.dirfd)) < 0) {
    step = kChdir;
    goto failed;
  }
  bareSyscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  {
    // Every signal at its default disposition (the kernel's sigaction, all zero), then
    // none blocked.
    long act[4] = {0, 0, 0, 0};
    for (long sig = 1; sig < 65; ++sig)
      bareSyscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(act), 0, 8);
    long none = 0;
    bareSyscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
  }
  rc = bareSyscall(SYS_execve, reinterpret_cast<long>(p.path), reinterpret_cast<long>(p.argv),
                   reinterpret_cast<long>(p.envp));
failed : {
  int rec[2] = {step, static_cast<int>(-rc)};
  bareSyscall(SYS_write, p.errfd, reinterpret_cast<long>(rec), sizeof rec);
  bareSyscall(SYS_exit_group, 127);
  __builtin_unreachable();
}
}

constexpr size_t kChildStack = 64 << 10;
#endif

struct CloneArgs {
  uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
      set_tid_size, cgroup;
};

struct Started {
  pid_t pid;
  UniqueFd pidfd;
};

Result<Started> cloneIntoGroup(ChildPlan plan, int groupFd) {
  Result<Pipe> errPipe = makePipe();
  if (!errPipe.ok()) return errPipe.error();
  plan.errfd = errPipe->write.get();
  // No node signal handler may run in the child before it has reset them all.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  int pidfd = -1;
  CloneArgs args{};
  args.flags = CLONE_VFORK | CLONE_PIDFD | CLONE_INTO_CGROUP;
  args.pidfd = reinterpret_cast<uintptr_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<uint64_t>(groupFd);
  long r = -1;
  int cloneErr = 0;
#if defined(__x86_64__)
  void* stack = plan.joinFds->size() <= ChildPlan::kMaxJoin
                    ? ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0)
                    : MAP_FAILED;
  if (stack != MAP_FAILED) {
    for (int fd : *plan.joinFds) plan.join[plan.joinCount++] = fd;
    args.flags |= CLONE_VM;
    args.stack = reinterpret_cast<uintptr_t>(stack);
    args.stack_size = kChildStack;
    r = vumo_clone3_call(&args, sizeof args, bareChild, &plan);
    if (r < 0) {
      cloneErr = static_cast<int>(-r);
      r = -1;
    }
    // The child has exec'd or ended: it no longer runs on the stack.
    ::munmap(stack, kChildStack);
  } else
#endif
  {
    r = ::syscall(SYS_clone3, &args, sizeof args);
    if (r == 0) runChild(plan);
    cloneErr = errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r < 0) return errnoError("start in control group", cloneErr);
  auto pid = static_cast<pid_t>(r);
  UniqueFd owned(pidfd);
  errPipe->write.reset();
  int rec[2];
  ssize_t n;
  while ((n = ::read(errPipe->read.get(), rec, sizeof rec)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof rec)) {
    siginfo_t info{};
    while (::waitid(P_PIDFD, owned.get(), &info, WEXITED) < 0 && errno == EINTR) {
    }
    static constexpr std::string_view steps[] = {
        "", "join control group", "new process group", "set controlling terminal", "dup2", "chdir"};
    int step = rec[0] >= 0 && rec[0] <= kChdir ? rec[0] : 0;
    return errnoError(steps[step], rec[1]);
  }
  return Started{pid, std::move(owned)};
}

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

  std::unique_ptr<ResourceGroup> group;
  bool ownGroup = spec.own_process_group;
  if (spec.containment && spec.containment->Groups()) {
    Result<std::unique_ptr<ResourceGroup>> g = ResourceGroup::Create(spec.containment, spec.limits);
    if (!g.ok()) return g.error();
    group = std::move(g).value();
  } else if (spec.containment && spec.containment->Mode() == "process-group") {
    ownGroup = true;
  }

  SpawnPlan plan;
  plan.defaultSignals();
  ChildPlan child{.path = path->c_str(), .argv = argv.data(), .envp = envPtr};
  UniqueFd dirFd;
  if (!spec.dir.empty()) {
    Result<UniqueFd> d = openWorkDir(spec.dir);
    if (!d.ok()) return d.error();
    dirFd = std::move(d).value();
  }
  bool useTerminal = spec.terminal_fd >= 0;
  Pipe in, out, err;
  UniqueFd devnull, keep[3];
  std::string tty;
  if (useTerminal) {
    Result<std::string> t = terminalPath(spec.terminal_fd);
    if (!t.ok()) return t.error();
    tty = std::move(t).value();
    plan.terminalSession(tty.c_str());
    child.tty = tty.c_str();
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
      child.src[i] = *fd;
    }
    plan.standardStreams(src[0], src[1], src[2]);
    if (ownGroup) plan.ownGroup();
    child.newGroup = ownGroup;
  }
  if (dirFd.valid()) plan.changeDir(dirFd.get());
  plan.closeTheRest();
  child.dirfd = dirFd.valid() ? dirFd.get() : -1;

  auto proc = std::unique_ptr<Process>(new Process());
  {
    std::lock_guard lock(childrenMu());
    if (group) {
      child.joinFds = &group->JoinFds();
      Result<Started> started = cloneIntoGroup(child, group->CloneFd());
      if (!started.ok()) return started.error();
      proc->pid_ = started->pid;
      proc->pidfd_ = std::move(started->pidfd);
    } else {
      Result<pid_t> pid = plan.spawn(path->c_str(), argv.data(), envPtr);
      if (!pid.ok()) return pid.error();
      proc->pid_ = *pid;
      // The child is ours and unreaped, so this pid cannot have been recycled yet.
      proc->pidfd_ = UniqueFd(pidfdOpen(*pid));
    }
    ownChildren().insert(proc->pid_);
  }
  proc->group_ = ownGroup || useTerminal;
  proc->cgroup_ = std::move(group);
  if (!proc->pidfd_.valid()) {
    int pidfdErr = errno;
    ::kill(proc->pid_, SIGKILL);
    int ws;
    while (::waitpid(proc->pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    forgetChild(proc->pid_);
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
  if (proc->cgroup_) {
    proc->killOnDone_ = ctx.OnDone([self] { self->terminateGroup(); });
  } else {
    proc->killOnDone_ = ctx.OnDone([self] { self->Kill(); });
  }
  return proc;
}

Process::~Process() {
  killOnDone_.Reset();
  if (pid_ <= 0) return;
  std::lock_guard lock(mu_);
  if (reaped_) return;
  if (cgroup_) cgroup_->KillAll();
  signalLocked(SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PIDFD, pidfd_.get(), &info, WEXITED) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  forgetChild(pid_);
}

int Process::signalLocked(int sig) {
  if (reaped_) return 0;
  if (group_) return ::killpg(pid_, sig);
  return pidfdSendSignal(pidfd_.get(), sig);
}

void Process::Kill() {
  std::lock_guard lock(mu_);
  if (cgroup_) cgroup_->KillAll();
  signalLocked(SIGKILL);
}

void Process::terminateGroup() {
  std::lock_guard lock(mu_);
  if (reaped_ || termAt_) return;
  termAt_ = Clock::now();
  cgroup_->SignalAll(SIGTERM);
}

Error Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (signalLocked(sig) < 0 && errno != ESRCH) return errnoError("signal", errno);
  return Error();
}

Error Process::LimitReached() const {
  // `cgroup_` is set once, before the process is handed out.
  return cgroup_ ? cgroup_->LimitReached() : Error();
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
  // helpers it left behind, which would otherwise hold its pipes open. A control group's
  // members are asked first; `Wait` kills what is left after the grace.
  if (cgroup_) {
    if (!termAt_) termAt_ = *exitedAt_;
    cgroup_->SignalAll(SIGTERM);
  } else if (group_ && !reaped_) {
    ::killpg(pid_, SIGKILL);
  }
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
  // A control group that was told to end has `kTermGrace`; then everything in it is killed.
  // The context's end is watched here too: its callback that starts the grace runs on the
  // cancelling thread and may come after the owner, seeing the context done, is already
  // waiting here for a member that shrugs off SIGTERM.
  bool killed = false;
  while (true) {
    int timeout = -1;
    bool watchCtx = false;
    if (cgroup_ && !killed) {
      if (ctx_.Done()) terminateGroup();
      std::lock_guard lock(mu_);
      if (termAt_) {
        auto left = *termAt_ + kTermGrace - Clock::now();
        timeout = static_cast<int>(
            std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      } else {
        watchCtx = true;
      }
    }
    pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {ctx_.Fd(), POLLIN, 0}};
    int r = ::poll(p, watchCtx ? 2 : 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      Kill();
      killed = true;
      continue;
    }
    if (r < 0 || p[0].revents) break;
    // Only the context ended: the next turn starts the grace.
  }
  noteExit();
  {
    // Reaping under the lock keeps Kill from signalling a group id that was just freed.
    std::lock_guard lock(mu_);
    if (reaped_) return result_;
    siginfo_t info{};
    rusage ru{};
    long r;
    while ((r = ::syscall(SYS_waitid, P_PIDFD, pidfd_.get(), &info, WEXITED, &ru)) < 0 &&
           errno == EINTR) {
    }
    reaped_ = true;
    forgetChild(pid_);
    if (r < 0) {
      result_ = errnoError("wait", errno);
    } else {
      std::string text = exitText(info);
      result_ = text.empty() ? Error() : Error::New(std::move(text));
      usage_.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      usage_.peak_memory_bytes = static_cast<uint64_t>(ru.ru_maxrss) * 1024;
    }
  }
  if (cgroup_) {
    // What the leader left behind gets its grace too; then the group's own figures, which
    // count every member it ever had.
    cgroup_->End(kTermGrace);
    std::lock_guard lock(mu_);
    // Where the group keeps no memory figure (no memory controller for it), the child's
    // own accounting stands.
    ResourceUsage fromGroup = cgroup_->Usage();
    if (!fromGroup.peak_memory_bytes) fromGroup.peak_memory_bytes = usage_.peak_memory_bytes;
    usage_ = fromGroup;
    // A limit reached fails the process even when its leader exited 0: the kernel killed
    // or refused one of its members (a tool may shrug off its build's death), so its work
    // is not whole.
    limitErr_ = cgroup_->LimitError();
    if (limitErr_ && !result_) result_ = limitErr_;
  }
  std::lock_guard lock(mu_);
  return result_;
}

std::optional<double> Process::cpuNowLocked() const {
  if (reaped_ || pid_ <= 0) return std::nullopt;  // the pid may name another process now
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces and parentheses of its own: the
  // fields are counted from the last ')'. After it: state (field 3) ... utime (14),
  // stime (15), cutime (16), cstime (17), in clock ticks.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  uint64_t ticks = 0;
  for (int n = 3; n <= 17 && fields >> field; ++n) {
    if (n < 14) continue;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
    ticks += v;
    if (n == 17) return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return std::nullopt;
}

UsageSpan Process::BeginUsageSpan() const {
  UsageSpan span;
  span.proc_ = this;
  if (cgroup_) {
    span.group_ = cgroup_->BeginSpan();
    return span;
  }
  std::lock_guard lock(mu_);
  span.cpuStart_ = cpuNowLocked();
  return span;
}

std::optional<ResourceUsage> UsageSpan::Read() const {
  if (group_) return group_->Read();
  if (!proc_ || !cpuStart_) return std::nullopt;
  std::optional<double> now;
  {
    std::lock_guard lock(proc_->mu_);
    // Reaped: the kernel's accounting of the child, which holds its reaped children too.
    now = proc_->reaped_ ? std::optional<double>(proc_->usage_.cpu_seconds) : proc_->cpuNowLocked();
  }
  if (!now || *now < *cpuStart_) return std::nullopt;
  ResourceUsage u;
  u.cpu_seconds = *now - *cpuStart_;
  return u;
}

void ReapAdoptedChildren() {
  std::lock_guard lock(childrenMu());
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t pid;
    while (in >> pid) {
      if (ownChildren().count(pid)) continue;
      siginfo_t info{};
      (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
  }
}

}  // namespace vumo
