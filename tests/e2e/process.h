// A child process for end-to-end tests: started with an argument list in a working
// directory, its standard output and standard error captured in files, signalled and
// waited for with time limits. A process still running when its owner goes is killed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/signal.h"

namespace vumo::e2e {

class Process {
 public:
  // Starts argv[0] with `argv` in `cwd`; output goes to files in `cwd` named after `name`.
  Process(const std::vector<std::string>& argv, const std::string& cwd, const std::string& name);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  // The output so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `text` shows in standard output (or error); false after `timeout` or when
  // the process has ended without it.
  bool WaitStdout(std::string_view text, Duration timeout);
  bool WaitStderr(std::string_view text, Duration timeout);

  void Signal(int sig) const;
  // The exit status once the process has ended (-1 after a signal), or none after
  // `timeout`; the process is then still running.
  std::optional<int> Wait(Duration timeout);
  bool Running();

 private:
  bool waitFile(const std::string& path, std::string_view text, Duration timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
};

// A TCP port that nothing listens on at the moment of the call.
int FreePort();

}  // namespace vumo::e2e
