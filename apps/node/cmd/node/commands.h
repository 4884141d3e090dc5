// The vumo-node command tree: `serve`, `version`, `config print`, `config check`, `setup`
// and `runs`, with the persistent `--config`/`-c` flag. The tree parses, loads the
// configuration and reports; what serving and host setup do is behind `Actions`.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/config/app_spec.h"
#include "packages/config/config.h"
#include "packages/config/setup_options.h"

namespace vumo::cmd {

struct Actions {
  // Runs the node with the loaded configuration until it is told to stop.
  std::function<Error(const config::NodeConfig&)> serve;
  // Prepares the host; progress goes to `out`.
  std::function<Error(const Context&, const config::AppSpec&, std::ostream& out,
                      config::SetupOptions)>
      setup;
};

// The serve and setup actions of this build.
Actions DefaultActions();

// Parses `args` (args[0] is the program name), runs the chosen command and returns the
// exit status: 0 on success, 1 on failure. Command output and help go to `out`. A failure
// writes "Error: <message>", the failing command's usage and the bare message to `err`.
int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const Actions& actions = DefaultActions());

}  // namespace vumo::cmd
