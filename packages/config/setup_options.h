// The options of `setup`: what the operator chose on the command line, plus the two seams
// through which the host setup reaches the system (child processes and the user id), so
// that it can be driven without touching the host.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"

namespace vumo::config {

// What a finished command left: its standard output and standard error together, and an
// error when it could not start or exited with a non-zero status (the output is not part
// of that error's text).
struct CommandOutput {
  std::string output;
  Error err;
};

// Runs host programs (getent, useradd, chown, systemctl, ...). Implementations are safe
// to call from the setup's thread only; nothing else shares them.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program`, found on the search path, with `args`; ends it when `ctx` ends.
  virtual CommandOutput Run(const Context& ctx, const std::string& program,
                            const std::vector<std::string>& args) = 0;
};

// Empty texts and unset seams take their defaults inside the host setup.
struct SetupOptions {
  std::string BinaryPath;                 // --binary; default: the running executable
  std::string ConfigPath;                 // -c when given, else AppSpec's DefaultConfig
  std::string DataDir;                    // --data-dir; default: AppSpec's DefaultDataDir
  std::string UnitPath;                   // --unit; default: AppSpec's DefaultUnit
  std::string User;                       // --user; default "vumo"
  std::string Group;                      // --group; default: the user name
  bool Enable = false;                    // --enable
  bool Start = false;                     // --start
  bool Restart = false;                   // --restart (wins over Start)
  bool DryRun = false;                    // --dry-run
  bool OverwriteConfig = false;           // --overwrite-config
  std::shared_ptr<CommandRunner> Runner;  // default: real child processes
  std::function<uid_t()> Getuid;          // default: the effective user id
};

}  // namespace vumo::config
