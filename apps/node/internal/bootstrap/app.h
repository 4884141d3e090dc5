// App: the running node assembled by its start hook and taken down by its stop hook.
//
// The start hook dials the edge and registers, builds the adapters from the edge's
// configuration, opens the run store in the workspace, starts the lifecycle adapters,
// builds the router and the node core, installs the edge event printer and then the
// handler on the session, and serves the metrics endpoint on a task of its own. The stop
// hook refuses new runs, cancels the executing ones, stops the adapters (newest first),
// waits a few seconds at most for the cancelled runs to record their end and send their
// terminal event, closes the session ("local_shutdown") behind its barrier, records every
// run still executing as "cancelled" ("node stopped"), and closes the store. Runs that
// outlast the wait are not awaited further.
//
// With `transport.reconnect.enabled`, a link keeper task waits for the link to fall and
// dials again with exponential backoff and jitter until the edge registers the node
// again. A registration that brings the same node id and configuration reinstalls the same
// node core; one that differs is applied as at start (adapters, store, node core), and the
// runs still executing finish on the objects they started with, which are retired once
// they are idle.
//
// Threading: Start and Stop run on the lifecycle's task, one after the other (never at
// once); the objects they build are then used by the session's and the runs' tasks. The
// destructor stops the metrics task and releases the node's objects; it must only run
// when Idle() holds (see Run for what happens otherwise).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "apps/node/internal/adapters/registry.h"
#include "apps/node/internal/node/node.h"
#include "apps/node/internal/store/store.h"
#include "apps/node/internal/transport/session.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/resource_group.h"
#include "packages/config/config.h"
#include "packages/observability/logger.h"
#include "packages/observability/metrics.h"

namespace vumo::bootstrap {

// How long the stop waits for cancelled runs to end and tell the edge, and how much of
// the stop's limit it keeps for the steps after that wait.
inline constexpr Duration kRunsEndWait = std::chrono::seconds(5);
inline constexpr Duration kAfterRunsEnd = std::chrono::seconds(6);

class App {
 public:
  // `console` is the operator console (standard output in the node); `dial` the pauses
  // and limits of registration (tests shorten them); `containment` what contains the
  // processes runs start (null: nothing beyond their process group).
  App(config::NodeConfig cfg, observability::LoggerPtr logger, std::ostream* console,
      transport::DialOptions dial = {}, std::shared_ptr<Containment> containment = nullptr);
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
  // run-request or command task and no admitted run.
  bool Idle() const;

  // Why the node cannot take work now ("starting", "edge link down", ...), or empty while
  // it is registered and its handler installed. Safe from any thread.
  std::string NotReadyReason() const;

  // The node's objects, for tests; null until the start hook made them.
  transport::Session* session() const { return session_.get(); }
  node::Node* nodeCore() const {
    std::lock_guard lock(mu_);
    return node_.get();
  }

 private:
  // What one registration's configuration builds: the adapters, the store and the node
  // core that serve it.
  struct serving {
    std::shared_ptr<adapters::Registry> registry;
    std::shared_ptr<store::Store> store;
    std::shared_ptr<node::Node> node;
    std::string dsn;
  };

  // Closes the session opened by step 1 when a later step fails.
  Error failStart(Error err, const char* step);
  // Steps 2 to 6: builds and starts what `reg` configures. `reuse` offers a store already
  // open; it is taken when the data source name is the same. On failure nothing stays
  // started; the error names the step ("bootstrap: store: ...").
  Result<serving> build(const Context& ctx, const transport::Registration& reg,
                        const serving* reuse);
  void serveMetrics();

  // The link keeper: dials again whenever the link falls, until Stop.
  void keepLink();
  // Installs the handler for a new registration, rebuilding what its configuration
  // changed. An error leaves the previous objects serving nothing (the link is dropped).
  Error applyRegistration(const Context& ctx, const transport::Registration& reg);
  // The stop's first steps: refuses new runs, cancels the executing ones, stops the
  // adapters and waits (until runsEndDeadline) for the runs to end and tell the edge.
  // Returns the adapters' stop error.
  Error endRuns(const Context& ctx);
  // kRunsEndWait from now, leaving kAfterRunsEnd of the stop's limit for the rest.
  static Clock::time_point runsEndDeadline(const Context& ctx);
  // Stops and releases retired objects whose runs have all ended; with `all`, every one.
  void reapRetired(bool all);
  void stopKeeper();
  const config::NodeConfig cfg_;
  const observability::LoggerPtr logger_;
  std::ostream* const console_;
  const transport::DialOptions dial_;
  const std::shared_ptr<Containment> containment_;
  std::atomic<const char*> step_{"dial edge"};

  // The slots shared by the hooks, each empty until the start hook fills it. The link
  // keeper replaces registry_, store_ and node_ under mu_ after a registration with
  // another configuration; Stop joins the keeper before it uses them.
  mutable std::mutex mu_;
  std::shared_ptr<adapters::Registry> registry_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<transport::Session> session_;
  std::shared_ptr<node::Node> node_;
  std::string dsn_;
  transport::Registration registration_;  // the one in force
  std::vector<serving> retired_;          // replaced, with runs still executing
  std::atomic<bool> stopping_{false};

  std::pair<Context, CancelFunc> keeperScope_ = Context::WithCancel(Context::Background());
  std::thread keeper_;

  std::unique_ptr<observability::MetricsServer> metrics_;
  std::thread metricsTask_;
};

}  // namespace vumo::bootstrap
