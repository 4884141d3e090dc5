// Host setup: prepares a Linux host to run a service such as the node under systemd. It
// makes sure the service's system group and user exist, creates the configuration, data
// and unit directories, writes a starter configuration unless one exists, writes the
// systemd unit, hands the data directory and the configuration file to the service user,
// and reloads systemd, optionally enabling and starting or restarting the unit.
//
// Every step is idempotent: a second run on a prepared host only rewrites the unit and
// repeats the ownership and systemd steps. A failing step stops the setup and nothing done
// before it is undone. A dry run prints the plan and the two previews and touches nothing.
//
// Account and service work goes through the host's own tools (getent, groupadd, id,
// useradd, systemctl), run by the options' `CommandRunner`; only their exit status counts.
// Directories and files are made directly, and the ownership hand-over is done in-process
// so that it never follows a symbolic link (see ownership.h).
//
// Not safe for concurrent use on the same paths; it is meant to be run once, by an
// operator, from the `setup` command.
#pragma once

#include <ostream>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/config/app_spec.h"
#include "packages/config/setup_options.h"

namespace vumo::hostsetup {

// Performs the setup. Progress goes to `out` (discarded when null). `opts` is the
// caller's copy; empty fields and unset seams take their defaults here.
Error Run(const Context& ctx, const config::AppSpec& spec, std::ostream* out,
          config::SetupOptions opts);

// The unit file for `spec` with the resolved options (exactly what `Run` writes). The unit
// hands its control-group subtree to the service (`Delegate=yes`), so the node can give
// each run a group of its own beneath it, and a stop or restart still ends every process
// in that subtree (`KillMode=control-group`), whatever session a tool made for itself.
std::string RenderUnit(const config::AppSpec& spec, const config::SetupOptions& opts);

}  // namespace vumo::hostsetup
