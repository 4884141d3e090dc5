#include "packages/hostsetup/exec_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "packages/base/posix.h"

extern char** environ;

namespace vumo::hostsetup {
namespace {

constexpr size_t kMaxOutput = 64 * 1024;

// The text of a wait status, in the form operators know from other tools.
Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* d = sigdescr_np(WTERMSIG(status));
    std::string text = d ? d : fmt::format("signal {}", WTERMSIG(status));
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
      text[0] = static_cast<char>(text[0] + 32);
    return Error::New("signal: " + text);
  }
  return Errorf("wait status {}", status);
}

// Appends `data` keeping the newest kMaxOutput bytes.
void keepNewest(std::string& out, const char* data, size_t n) {
  out.append(data, n);
  if (out.size() > kMaxOutput) out.erase(0, out.size() - kMaxOutput);
}

class execRunner : public config::CommandRunner {
 public:
  config::CommandOutput Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) override {
    config::CommandOutput result;
    if (Error err = ctx.Err()) {
      result.err = err;
      return result;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      result.err = Errorf("pipe: {}", ErrnoText(errno));
      return result;
    }
    UniqueFd read_end(fds[0]), write_end(fds[1]);

    pid_t pid = 0;
    if (Error err = spawn(program, args, write_end.get(), pid)) {
      result.err = err;
      return result;
    }
    write_end.reset();  // the child holds the only write end now: EOF when it is done
    result.err = wait(ctx, pid, read_end, result.output);
    return result;
  }

 private:
  static Error spawn(const std::string& program, const std::vector<std::string>& args, int out_fd,
                     pid_t& pid) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and nothing blocked, whatever the node
    // has set up for itself.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == ENOENT && program.find('/') == std::string::npos) {
      return Errorf("exec: \"{}\": executable file not found in $PATH", program);
    }
    if (rc != 0) return Errorf("fork/exec {}: {}", program, ErrnoText(rc));
    return Error();
  }

  // Gathers the output until the child exits, killing it when `ctx` ends first. Waits on
  // the child's pidfd rather than for EOF: a helper the program left behind may hold the
  // output pipe open long after the program itself has gone.
  static Error wait(const Context& ctx, pid_t pid, UniqueFd& out, std::string& output) {
    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    bool killed = false;
    char buf[4096];
    for (;;) {
      // Negative descriptors are ignored by poll: the context once acted on, the pipe once
      // at its end. Without a pidfd (an old kernel) the pipe's end stands for the exit.
      pollfd fds[3] = {{pidfd.get(), POLLIN, 0},
                       {killed ? -1 : ctx.Fd(), POLLIN, 0},
                       {out.valid() ? out.get() : -1, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) {
        ssize_t n = read(out.get(), buf, sizeof buf);
        if (n > 0) {
          keepNewest(output, buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        out.reset();
        if (!pidfd.valid()) break;
      }
      if (fds[0].revents != 0) break;  // exited: what it wrote is read below
      if (fds[1].revents != 0) {
        kill(pid, SIGKILL);
        killed = true;
        if (!pidfd.valid()) break;
      }
    }
    drain(out, output);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return exitError(status);
  }

  // Reads what is already in the pipe without waiting for a writer that may never close it.
  static void drain(UniqueFd& out, std::string& output) {
    if (!out.valid()) return;
    fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = read(out.get(), buf, sizeof buf)) > 0)
      keepNewest(output, buf, static_cast<size_t>(n));
  }
};

}  // namespace

std::shared_ptr<config::CommandRunner> NewExecRunner() { return std::make_shared<execRunner>(); }

}  // namespace vumo::hostsetup
