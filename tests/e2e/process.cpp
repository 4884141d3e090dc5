/*
 * Runs a child process with its output sent to two files and follows it by polling. Running reaps
 * the child without blocking and stores its exit status; Wait and the output waits call it in a
 * loop until their deadline. A stored status also marks the pid as spent, so later signals and the
 * destructor's kill are skipped. A separate helper asks the kernel for a free loopback port.
 */
#include "tests/e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "packages/base/resource_group.h"

namespace vumo::e2e {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::string& name)
    : outPath_(cwd + "/" + name + ".stdout"), errPath_(cwd + "/" + name + ".stderr") {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  // The pointers lead into `copy`, which must stay alive and unchanged until execv.
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The child: signals as a fresh process has them, output into the files.
    sigset_t none;
    // A blocked-signal mask survives both fork and exec, so it is cleared here.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The files are opened before chdir, so a relative `cwd` in their paths resolves only once. A
    // failure here or in execv shows up as exit status 127, while started() is still true.
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(args[0], args.data());
    _exit(127);
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    RemoveEndedNodeFolders(pid_);
  }
}

std::string Process::Stdout() const { return readFile(outPath_); }
std::string Process::Stderr() const { return readFile(errPath_); }

bool Process::waitFile(const std::string& path, std::string_view text, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    bool ended = !Running();  // read after checking, so the last output counts
    if (readFile(path).find(text) != std::string::npos) return true;
    if (ended || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::WaitStdout(std::string_view text, Duration timeout) {
  return waitFile(outPath_, text, timeout);
}
bool Process::WaitStderr(std::string_view text, Duration timeout) {
  return waitFile(errPath_, text, timeout);
}

void Process::Signal(int sig) const {
  // Once the child is reaped, the system may give its pid to another process.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

bool Process::Running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
  // Exit code 3 is stored as 3; death by SIGKILL is stored as -1.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  // A node that did not end in order (killed outright) leaves its control-group folders
  // and what its runs left in them: they were made for this test, so the test removes them.
  RemoveEndedNodeFolders(pid_);
  return false;
}

std::optional<int> Process::Wait(Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in the zeroed address lets the kernel choose; 0 is returned if bind or getsockname
  // fails.
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace vumo::e2e
