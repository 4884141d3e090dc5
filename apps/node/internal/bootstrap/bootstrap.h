// Run: `vumo-node serve`. Starts the node (the start hook of App, within 15 s), waits for
// an interrupt or terminate signal, stops it (the stop hook, within 15 s) and returns the
// exit status: 0 after a clean stop, 1 after a failed start or stop. The lifecycle reports
// its own failures on standard error as one line, "Error: <what failed>".
//
// With `shutdown.drain_timeout` set, the first signal begins a drain before the stop hook:
// new runs are refused ("node is stopping") while the executing ones finish and stream to
// the edge, until none is left, the drain time is over, or a second signal comes.
//
//   int status = vumo::bootstrap::Run(cfg);
//   vumo::bootstrap::ExitProcess(status);
//
// Runs still executing after the stop's short wait for them are not awaited further, and
// a start that overran its time
// limit is not waited for: the objects they use are left alive, and the caller ends the
// process with ExitProcess rather than returning through static destructors.
#pragma once

#include <functional>
#include <optional>
#include <ostream>

#include "apps/node/internal/transport/session.h"
#include "packages/base/signal.h"
#include "packages/config/config.h"
#include "packages/observability/logger.h"

namespace vumo::bootstrap {

inline constexpr Duration kStartTimeout = std::chrono::seconds(15);
inline constexpr Duration kStopTimeout = std::chrono::seconds(15);

struct RunOptions {
  Duration start_timeout = kStartTimeout;
  Duration stop_timeout = kStopTimeout;
  transport::DialOptions dial;
  std::ostream* console = nullptr;  // null: standard output
  std::ostream* errors = nullptr;   // where the lifecycle reports failures; null: stderr
  // The logger; null: made from `logging.level` and `logging.pretty`.
  observability::LoggerPtr logger;
  // Waits for the next request to stop (the first, then during a drain the second): true
  // when one came, false when `until` (if any) was raised or `limit` (if any) passed
  // first. Empty: block SIGINT and SIGTERM in every thread (before any thread starts) and
  // take them one at a time.
  std::function<bool(Signal* until, std::optional<Duration> limit)> wait_for_stop;
  // Called once the start hook succeeded (tests use it to reach the running node).
  std::function<void(class App&)> on_started;
};

int Run(const config::NodeConfig& cfg, RunOptions opts = {});

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts
// afterwards; Run then takes them from a signal descriptor.
void BlockStopSignals();

// Flushes standard output and standard error and ends the process with `status`, without
// running static destructors under tasks that may still be running.
[[noreturn]] void ExitProcess(int status);

}  // namespace vumo::bootstrap
