// Node: the node core, the edge session's Handler. For each run request it resolves the
// adapter through the router, admits the run under the node-wide and the per-adapter
// concurrency limits (or rejects it with a "rejected" history row and one "error"
// event), records it in the run history, executes it on the adapter with a sessionSink
// and records its outcome. Cancel requests stop a run by id or end an adapter's
// conversation session; node commands are answered in commands.cpp.
//
// Threading: every Handler operation may be called from any thread and concurrently.
// A foreground run executes on the calling task; a background run on a task the Node
// starts, owns and joins (finished tasks are joined as new ones start, the rest by Wait
// or the destructor). No lock is held while an adapter, the store or the session is
// called. The Node must outlive every call into it, and the Sender handed to
// OnRunRequest must outlive the run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/node/internal/node/permit_manager.h"
#include "apps/node/internal/node/run_manager.h"
#include "apps/node/internal/runtime/adapter.h"
#include "apps/node/internal/store/store.h"
#include "apps/node/internal/transport/handler.h"
#include "packages/observability/logger.h"
#include "packages/observability/run_metrics.h"

namespace vumo::node {

// "concurrency limit exceeded": a run refused by the node-wide or the adapter limit.
const Error& ErrConcurrencyLimitExceeded();
// "node is stopping": a run refused because the node has begun to stop.
const Error& ErrNodeStopping();
// The error text of a run recorded "cancelled" because the node stopped under it.
inline constexpr char kNodeStoppedReason[] = "node stopped";

class Node : public transport::Handler {
 public:
  // `globalLimit` is the node-wide concurrency (0 or less: no limit). `out` is the
  // console (null: no echo). `store` must not be null. `metrics` counts the runs and
  // their events (null: nothing counted) and must outlive the Node.
  Node(std::string nodeID, std::shared_ptr<runtime::Router> router,
       std::shared_ptr<store::Store> store, int32_t globalLimit, std::ostream* out,
       observability::LoggerPtr logger,
       observability::RunMetrics* metrics = &observability::RunMetrics::Default());
  // Shutdown.
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // The limit of concurrent runs per adapter type ("cli", "mock", ...; 0: no limit),
  // in place of what the adapters' capabilities say. Types not named keep theirs.
  // REQUIRES: called before the first request.
  void SetAdapterLimits(std::map<std::string, int64_t> limits) {
    adapterLimits_ = std::move(limits);
  }

  // The containment in force (a fixed word such as "cgroup-v2") and why, which the
  // capabilities reply carries; unset, the reply leaves them out.
  // REQUIRES: called before the first request.
  void SetContainment(std::string mode, std::string reason) {
    containmentMode_ = std::move(mode);
    containmentReason_ = std::move(reason);
  }

  // Cancels the run named by the request, or ends an adapter's conversation session for
  // the terminate action (under `ctx`). A run id that is not active is ignored.
  Error OnCancel(const Context& ctx, transport::Sender& session,
                 const vumo::CancelRequest& req) override;

  // Answers a node command; never an error: failures travel in the reply's `error`.
  Result<vumo::NodeCommandResponse> OnCommandRequest(const Context& ctx, transport::Sender& session,
                                                     const vumo::NodeCommandRequest& req) override;

  // Admits and executes a run. A foreground run returns when it has ended, with the
  // adapter's error; a background run returns once its task has started. Errors:
  // "node: resolve: ...", "node: run <id>: concurrency limit exceeded".
  Error OnRunRequest(const Context& ctx, transport::Sender& session,
                     const vumo::RunRequest& req) override;

  // Waits until every background run started so far has ended, and joins its task.
  void Wait();

  // Cancels every executing run, and every run admitted from now on, then waits for the
  // background runs to end. An owner calls it before the Sender that the runs send
  // through goes away. Safe to call more than once.
  void Shutdown();

  // Stops taking runs: every run request from now on is answered with one "error" event
  // "node is stopping" and recorded "rejected". Runs already executing go on, and
  // Drained() is raised once none is left. Safe to call more than once.
  void BeginDrain();
  // Raised once the node drains (BeginDrain) and no admitted run remains.
  Signal& Drained() { return drained_; }

  // For a stop: refuses runs as BeginDrain does, and cancels every executing run, and
  // every run admitted from now on, as stopped by the node (a run that ends cancelled is
  // recorded with the error "node stopped"). Their tasks go on to record their outcome
  // and tell the edge; WaitRunsEnded waits for that. Safe to call more than once.
  void CancelRuns();
  // Waits until no run is left unfinished (see ActiveRuns) after BeginDrain or
  // CancelRuns, or until `deadline`; true when none is left.
  bool WaitRunsEnded(Clock::time_point deadline);

  // For a stop that does not wait for executing runs, once their session is closed and
  // before the store is: refuses runs as BeginDrain does, records every run still
  // executing as "cancelled" with the error "node stopped", and cancels it. Their tasks
  // are not awaited and record nothing more; a run that was already recording its own
  // outcome is given a moment to finish writing it. Returns how many runs it recorded.
  // Safe to call more than once.
  size_t StopRuns();

  // Run requests taken in and not finished: a run finishes once its refusal, or (after
  // its permits are back) its terminal event, has gone to the edge.
  int32_t ActiveRuns() const { return unfinished_.load(); }

 private:
  struct admittedRun;
  struct backgroundTask {
    std::thread thread;
    bool ended = false;
  };

  permitManager& adapterPermit(const std::string& name, int32_t limit);
  // The limit in force for an adapter with these capabilities.
  int64_t adapterLimit(const runtime::Capabilities& caps) const;
  void rejectRun(const Context& ctx, transport::Sender& session, const runtime::RunRequest& req,
                 const std::string& message);
  // Admission's steps (resolve, capabilities, global permit, adapter permit, start) for
  // a request already counted in unfinished_.
  Error admit(const Context& ctx, transport::Sender& session, const runtime::RunRequest& req);
  Error refuseStopping(const Context& ctx, transport::Sender& session,
                       const runtime::RunRequest& req);
  // A request that was refused has been told so: it no longer counts as unfinished.
  // Returns `err`.
  Error refused(Error err);
  // A run taken by the global permit is over; raises Drained when it was the last.
  void runFinished();
  // The metrics label of an adapter name: the name for one the node has, one shared
  // value for any other.
  std::string metricsLabel(const std::string& adapter) const;
  // Sends the one "error" event of a run that is not executed (when the link is alive).
  void sendRefusal(transport::Sender& session, const runtime::RunRequest& req,
                   const std::string& message);
  // Records `runs` "cancelled" with "node stopped" (those whose outcome no one else has
  // claimed), then cancels them.
  size_t recordStopped(const std::vector<std::shared_ptr<runHandle>>& runs);
  Error startRun(const Context& ctx, transport::Sender& session, const runtime::RunRequest& req,
                 std::shared_ptr<runtime::Adapter> adapter, runtime::ExecutionSpec spec,
                 permitManager& adapterPermit);
  Error runBody(admittedRun& run);
  // Records the outcome, then removes the handle, cancels the run's context, releases
  // the adapter permit and the global permit, and last sends the run's terminal event,
  // in this order.
  void finishRun(admittedRun& run, const Error& result);
  struct outcome {
    const char* status;
    std::string errorText;
  };
  // Records the final status and returns it with the error text stored.
  outcome completeRun(const std::string& runID, const Error& result, bool stoppedByNode,
                      const runtime::RunCost& cost);
  void startBackground(std::shared_ptr<admittedRun> run);

  vumo::NodeCommandResponse answerCommand(const Context& ctx, transport::Sender& session,
                                          const vumo::NodeCommandRequest& req);
  vumo::NodeCommandResponse answerCapabilities(const Context& ctx,
                                               const vumo::NodeCommandRequest& req);
  vumo::NodeCommandResponse answerTransportStatus(transport::Sender& session,
                                                  const vumo::NodeCommandRequest& req);
  vumo::NodeCommandResponse dispatchCommand(const Context& ctx,
                                            const vumo::NodeCommandRequest& req);

  const std::string nodeID_;
  const std::shared_ptr<runtime::Router> router_;
  const std::shared_ptr<store::Store> store_;
  runManager runs_;
  // Set by Shutdown and CancelRuns; later runs start cancelled, as stopped by the node.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> draining_{false};  // set by BeginDrain and StopRuns; new runs refused
  Signal drained_;
  // Taken shared from a run's admission check through its history row and registration,
  // and exclusively by StopRuns to set runsStopped_: every run that got a "running" row
  // is then in the run table when StopRuns reads it, and no later one gets a row.
  std::shared_mutex admitMu_;
  bool runsStopped_ = false;  // guarded by admitMu_
  permitManager globalPermit_;
  std::atomic<int32_t> unfinished_{0};  // see ActiveRuns
  std::mutex adapterPermitsMu_;         // guards adapterPermits_; held only to find or create
  // Managers are never removed, so references handed out stay valid for the Node's life.
  std::map<std::string, std::unique_ptr<permitManager>> adapterPermits_;
  std::map<std::string, int64_t> adapterLimits_;     // by adapter type; set before requests
  std::string containmentMode_, containmentReason_;  // set before requests
  std::ostream* const out_;
  const observability::LoggerPtr logger_;
  observability::RunMetrics* const metrics_;

  std::mutex backgroundMu_;  // guards background_
  std::condition_variable backgroundCv_;
  std::list<backgroundTask> background_;
};

}  // namespace vumo::node
