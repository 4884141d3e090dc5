// App: the running node assembled by its start hook and taken down by its stop hook.
//
// The start hook dials the edge and registers, builds the adapters from the edge's
// configuration, opens the run store in the workspace, starts the lifecycle adapters,
// builds the router and the node core, installs the edge event printer and then the
// handler on the session, and serves the metrics endpoint on a task of its own. The stop
// hook refuses new runs, stops the adapters (newest first), closes the session
// ("local_shutdown"), records every run still executing as "cancelled" ("node stopped")
// and cancels it, and closes the store. Those runs are not awaited.
//
// Threading: Start and Stop run on the lifecycle's task, one after the other (never at
// once); the objects they build are then used by the session's and the runs' tasks. The
// destructor stops the metrics task and releases the node's objects; it must only run
// when Idle() holds (see Run for what happens otherwise).
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "apps/node/internal/adapters/registry.h"
#include "apps/node/internal/node/node.h"
#include "apps/node/internal/store/store.h"
#include "apps/node/internal/transport/session.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/config/config.h"
#include "packages/observability/logger.h"
#include "packages/observability/metrics.h"

namespace vumo::bootstrap {

class App {
 public:
  // `console` is the operator console (standard output in the node); `dial` the pauses
  // and limits of registration (tests shorten them).
  App(config::NodeConfig cfg, observability::LoggerPtr logger, std::ostream* console,
      transport::DialOptions dial = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start hook. Errors: "bootstrap: dial edge: ...", "bootstrap: build adapters: ...",
  // "bootstrap: workspace: ...", "bootstrap: store: ...", "bootstrap: start adapters: ...";
  // whatever was opened is closed again.
  Error Start(const Context& ctx);

  // The stop hook: the first failure is returned at once and the later steps skipped.
  Error Stop(const Context& ctx);

  // The start step in progress ("dial edge", "build adapters", ...), for reporting a start
  // that overran its time limit.
  std::string CurrentStep() const { return step_.load(); }

  // Ends the metrics endpoint and joins its task. Safe to call more than once.
  void StopMetrics();
  // The metrics endpoint's port once it listens; 0 when it failed or after `timeout`.
  int WaitMetricsListening(Duration timeout) const;

  // True when nothing still runs that would hold up releasing the node's objects: no
  // run-request task and no admitted run.
  bool Idle() const;

  // The node's objects, for tests; null until the start hook made them.
  transport::Session* session() const { return session_.get(); }
  node::Node* nodeCore() const { return node_.get(); }

 private:
  // Closes the session opened by step 1 when a later step fails.
  Error failStart(Error err, const char* step);
  void serveMetrics();

  const config::NodeConfig cfg_;
  const observability::LoggerPtr logger_;
  std::ostream* const console_;
  const transport::DialOptions dial_;
  std::atomic<const char*> step_{"dial edge"};

  // The slots shared by the hooks, each empty until the start hook fills it.
  std::shared_ptr<adapters::Registry> registry_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<transport::Session> session_;
  std::shared_ptr<node::Node> node_;

  std::unique_ptr<observability::MetricsServer> metrics_;
  std::thread metricsTask_;
};

}  // namespace vumo::bootstrap
