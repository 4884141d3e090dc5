// The executor interfaces of the CLI adapter: what every executor implements (`executor`),
// what the session-holding ones add (`sessionReporter`), and the few helpers they share
// (the reason of a "cancelled" event, the "file already closed" error). Every executor
// builds on this header; the front (cli.h) builds on the executors, never the other way.
#pragma once

#include <string>
#include <vector>

#include "apps/node/internal/adapters/cli/session_table.h"
#include "apps/node/internal/adapters/cli/status/placement.h"
#include "apps/node/internal/runtime/adapter.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/config/adapter_conf.h"

namespace vumo::adapters::cli {

using config::CLIProfileConf;
using status::placeProcess;

// Runs one run of a profile to its end, emitting every event of the run.
class executor {
 public:
  virtual ~executor() = default;
  virtual Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                        const CLIProfileConf& profile, runtime::EventSink& sink) = 0;
};

// An executor that keeps sessions between runs. Safe for concurrent use.
class sessionReporter {
 public:
  virtual ~sessionReporter() = default;
  virtual std::vector<sessionListEntry> Sessions() = 0;
  // Ends every session.
  virtual Error Stop(const Context& ctx) = 0;
  // Ends and forgets one session; false when there was none.
  virtual Result<bool> Terminate(const Context& ctx, const std::string& target,
                                 const std::string& sessionID) = 0;
};

// The reason put in a "cancelled" event: "timeout" for a deadline, "user-cancel" for a
// cancel, "context-done" for anything else.
std::string cancelEventForContext(const Error& err);

// True when `err` says a file or descriptor was already closed.
bool isAlreadyClosedError(const Error& err);

// "file already closed": a read or close on a descriptor that was closed on purpose.
const Error& ErrFileClosed();

}  // namespace vumo::adapters::cli
