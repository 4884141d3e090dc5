// The host's own programs as child processes: the default `CommandRunner` of the setup.
#pragma once

#include <memory>

#include "packages/config/setup_options.h"

namespace vumo::hostsetup {

// A runner that starts the program found on the search path with the given arguments (no
// shell) through the node's process runner: standard input from /dev/null, standard
// output and standard error gathered into one text (its newest 64 KiB). It waits for the
// program to exit; when `ctx` ends first the program is killed. The error is set when the
// program could not start (`exec: "name": executable file not found in $PATH`), exited
// with a non-zero status ("exit status N") or died of a signal ("signal: killed"); the
// output is never part of it. Each call is independent, so one runner may serve several
// threads.
std::shared_ptr<config::CommandRunner> NewExecRunner();

}  // namespace vumo::hostsetup
