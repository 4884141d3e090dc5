// Where the CLI adapter's processes run: the node's containment (one per node process) and
// the limits of a profile's runs. Every process the adapter starts (one-shot runs,
// sessions, the OpenCode server, the usage probes here) is placed through this one spot.
// Set by the adapter's construction; until then, and with a null containment, processes
// start as they always have. Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apps/node/internal/terminal/session.h"
#include "packages/base/process.h"
#include "packages/base/resource_group.h"

namespace vumo::adapters::cli::status {

using limitsFunc = std::function<GroupLimits(const std::string& profile)>;

void setProcessPlacement(std::shared_ptr<Containment> containment, limitsFunc limitsFor);

// Puts `spec`, a process of a run or session of `profile` (a usage probe: empty), in a
// control group of its own with the profile's limits. `spec`'s program, arguments and
// environment must be filled in first: a tool known to share a daemon between runs gets
// the argument or variable that keeps its daemon the run's own (agent_tools.md).
void placeProcess(ProcessSpec& spec, const std::string& profile);
// The same for a session's process, which starts on a terminal or on pipes.
void placeProcess(terminal::Options& opts, const std::string& profile);

}  // namespace vumo::adapters::cli::status
