#include "apps/node/internal/node/node.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

#include "apps/node/internal/node/console.h"
#include "apps/node/internal/node/session_sink.h"
#include "apps/node/internal/runtime/convert.h"
#include "packages/base/text.h"
#include "packages/events/enum_text.h"

namespace vumo::node {
namespace {

using observability::ErrField;

constexpr char kStatusRunning[] = "running";
constexpr char kStatusCompleted[] = "completed";
constexpr char kStatusCancelled[] = "cancelled";
constexpr char kStatusFailed[] = "failed";
constexpr char kStatusRejected[] = "rejected";

// How long a stop waits for runs that were recording their own outcome as it came.
constexpr auto kOwnOutcomeWait = std::chrono::seconds(2);

store::Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// An adapter's MaxConcurrency as a permit limit; limits beyond the counter's range mean
// no practical limit rather than a truncated one.
int32_t PermitLimit(int64_t maxConcurrency) {
  if (maxConcurrency > std::numeric_limits<int32_t>::max()) return 0;
  if (maxConcurrency < 0) return 0;
  return static_cast<int32_t>(maxConcurrency);
}

std::string LimitMessage(int32_t limit) {
  return fmt::format("concurrency limit exceeded (limit={})", limit);
}

Error LimitError(const std::string& runID) {
  return Wrapf(ErrConcurrencyLimitExceeded(), "node: run {}: {}", runID,
               ErrConcurrencyLimitExceeded().message());
}

store::RunRecord RecordOf(const runtime::RunRequest& req, const char* status) {
  store::RunRecord rec;
  rec.RunID = req.run_id;
  rec.Adapter = req.adapter;
  rec.Target = req.target;
  rec.SessionID = runtime::SessionOrDefault(req.session_id);
  rec.Background = req.background;
  rec.Status = status;
  rec.CreatedAt = Now();
  return rec;
}

observability::RunMetrics::RunCostFigures MetricsFigures(const runtime::RunCost& cost) {
  observability::RunMetrics::RunCostFigures f{.cpu_seconds = cost.cpu_seconds,
                                              .peak_memory_bytes = cost.peak_memory_bytes,
                                              .cost_usd = cost.cost_usd};
  if (cost.usage) {
    f.input_tokens = cost.usage->input_tokens;
    f.output_tokens = cost.usage->output_tokens;
  }
  return f;
}

}  // namespace

const Error& ErrConcurrencyLimitExceeded() {
  static const Error e = Error::New("concurrency limit exceeded");
  return e;
}

const Error& ErrNodeStopping() {
  static const Error e = Error::New("node is stopping");
  return e;
}

// Everything an admitted run carries from admission to its end.
struct Node::admittedRun {
  std::shared_ptr<runtime::Adapter> adapter;
  runtime::ExecutionSpec spec;
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<runHandle> handle;
  std::unique_ptr<sessionSink> sink;
  std::unique_ptr<runOutcomeSink> outcome;  // in front of `sink`; what the adapter emits into
  permitManager* adapterPermit;
  Clock::time_point admitted;
};

Node::Node(std::string nodeID, std::shared_ptr<runtime::Router> router,
           std::shared_ptr<store::Store> store, int32_t globalLimit, std::ostream* out,
           observability::LoggerPtr logger, observability::RunMetrics* metrics)
    : nodeID_(std::move(nodeID)),
      router_(std::move(router)),
      store_(std::move(store)),
      globalPermit_(globalLimit),
      out_(out),
      logger_(logger ? std::move(logger) : observability::NopLogger()),
      metrics_(metrics) {}

Node::~Node() {
  // Background runs hold `this`; they must end before the Node goes.
  Shutdown();
}

void Node::Shutdown() {
  stopping_.store(true);
  runs_.cancelAll();
  Wait();
}

Error Node::OnRunRequest(const Context& ctx, transport::Sender& session,
                         const vumo::RunRequest& msg) {
  logger_->Info("run request received",
                {{"run_id", msg.run_id()}, {"adapter", msg.adapter()}, {"target", msg.target()}});
  const runtime::RunRequest req = runtime::RunRequestFromProto(msg);
  EchoEdgeMessage(out_, req.input);
  // Counted before the drain flag is read, and until the edge has heard the run's end
  // (its refusal or its terminal event): a drain that begins while the adapter is still
  // being asked for its capabilities (an HTTP call for a model server) then waits for
  // this run instead of finishing under it. BeginDrain sets the flag before it reads the
  // count, so one of the two sees the other.
  unfinished_.fetch_add(1);
  return admit(ctx, session, req);
}

Error Node::admit(const Context& ctx, transport::Sender& session, const runtime::RunRequest& req) {
  if (draining_.load()) return refused(refuseStopping(ctx, session, req));

  auto resolved = router_->ResolveAdapter(ctx, req);
  if (!resolved.ok()) {
    Error err = Wrap(resolved.error(), "node: resolve");
    // The edge learns the run's end as for any refusal; nothing is recorded, as no
    // adapter ever held it.
    if (metrics_ != nullptr) metrics_->RunRejected(metricsLabel(req.adapter));
    sendRefusal(session, req, err.message());
    return refused(err);
  }
  runtime::ResolvedRun run = std::move(resolved).value();

  int32_t adapterLimit = 0;
  if (auto caps = run.adapter->Capabilities(ctx); caps.ok()) {
    adapterLimit = PermitLimit(this->adapterLimit(*caps));
  }
  // Keyed by the name as the request gave it: an instance named by its type and by its
  // key is counted under two managers.
  permitManager& adapterPermits = adapterPermit(run.spec.adapter, adapterLimit);

  // The global permit is always taken before the adapter permit and released after it.
  if (!globalPermit_.tryAcquire()) {
    logger_->Warn("global concurrency limit exceeded",
                  {{"run_id", req.run_id}, {"global_limit", globalPermit_.limit()}});
    rejectRun(ctx, session, req, LimitMessage(globalPermit_.limit()));
    return refused(LimitError(req.run_id));
  }
  if (!adapterPermits.tryAcquire()) {
    globalPermit_.release();
    logger_->Warn(
        "adapter concurrency limit exceeded",
        {{"run_id", req.run_id}, {"adapter", run.spec.adapter}, {"adapter_limit", adapterLimit}});
    // The manager's own limit refused the run; it differs from this request's
    // capabilities only when those changed since the manager was made.
    rejectRun(ctx, session, req, LimitMessage(adapterPermits.limit()));
    return refused(LimitError(req.run_id));
  }
  return startRun(ctx, session, req, std::move(run.adapter), std::move(run.spec), adapterPermits);
}

permitManager& Node::adapterPermit(const std::string& name, int32_t limit) {
  std::lock_guard lock(adapterPermitsMu_);
  auto& manager = adapterPermits_[name];
  // An existing manager keeps the limit it was created with.
  if (!manager) manager = std::make_unique<permitManager>(limit);
  return *manager;
}

int64_t Node::adapterLimit(const runtime::Capabilities& caps) const {
  auto it = adapterLimits_.find(caps.adapter_name);
  return it != adapterLimits_.end() ? it->second : caps.max_concurrency;
}

Error Node::refuseStopping(const Context& ctx, transport::Sender& session,
                           const runtime::RunRequest& req) {
  logger_->Warn("node is stopping, run refused", {{"run_id", req.run_id}});
  rejectRun(ctx, session, req, ErrNodeStopping().message());
  return Wrapf(ErrNodeStopping(), "node: run {}: {}", req.run_id, ErrNodeStopping().message());
}

void Node::rejectRun(const Context& ctx, transport::Sender& session, const runtime::RunRequest& req,
                     const std::string& message) {
  if (metrics_ != nullptr) metrics_->RunRejected(metricsLabel(req.adapter));
  if (auto err = store_->InsertRun(ctx, RecordOf(req, kStatusRejected))) {
    logger_->Warn("store: insert rejected run", {{"run_id", req.run_id}, ErrField(err)});
  } else if (auto err = store_->CompleteRun(ctx, req.run_id, kStatusRejected, message)) {
    logger_->Warn("store: complete rejected run", {{"run_id", req.run_id}, ErrField(err)});
  }
  sendRefusal(session, req, message);
}

std::string Node::metricsLabel(const std::string& adapter) const {
  // Names the edge sends are unbounded; only the node's own adapters get a series each.
  return router_->LookupAdapter(adapter).ok() ? adapter
                                              : observability::RunMetrics::kUnknownAdapter;
}

void Node::sendRefusal(transport::Sender& session, const runtime::RunRequest& req,
                       const std::string& message) {
  if (!session.IsAlive()) return;
  runtime::RuntimeEvent ev;
  ev.run_id = req.run_id;
  ev.type = runtime::kEventError;
  ev.error = message;
  ev.timestamp = std::chrono::system_clock::now();
  if (auto err = session.Send(
          runtime::RunEventFromRuntimeEvent(ev, req.session_id, req.background, nodeID_))) {
    logger_->Warn("session: send reject event", {{"run_id", req.run_id}, ErrField(err)});
  } else if (metrics_ != nullptr) {
    metrics_->EventSent();
  }
}

Error Node::startRun(const Context& ctx, transport::Sender& session, const runtime::RunRequest& req,
                     std::shared_ptr<runtime::Adapter> adapter, runtime::ExecutionSpec spec,
                     permitManager& adapterPermit) {
  const Clock::time_point admitted = Clock::now();
  const std::string sessionID = runtime::SessionOrDefault(req.session_id);
  auto handle = std::make_shared<runHandle>();
  handle->runID = req.run_id;
  handle->adapter = req.adapter;
  handle->target = req.target;
  handle->sessionID = sessionID;
  Context runCtx = Context::Background();
  CancelFunc cancel;
  {
    // The history row and the table entry come together, or not at all once the node
    // has stopped its runs: a row "running" always has a run that StopRuns can see.
    std::shared_lock admit(admitMu_);
    if (runsStopped_) {
      admit.unlock();
      adapterPermit.release();
      globalPermit_.release();
      return refused(refuseStopping(ctx, session, req));
    }
    // A store failure never stops a run.
    if (auto err = store_->InsertRun(ctx, RecordOf(req, kStatusRunning))) {
      logger_->Warn("store: insert run", {{"run_id", req.run_id}, ErrField(err)});
    }
    // The time limit starts once the run is recorded, as its creation time says.
    std::tie(runCtx, cancel) =
        req.timeout_sec >= 1 ? Context::WithTimeout(ctx, std::chrono::seconds(req.timeout_sec))
                             : Context::WithCancel(ctx);
    handle->cancel = cancel;
    runs_.register_(handle);
  }
  if (metrics_ != nullptr) metrics_->RunAdmitted(req.adapter);
  // A run registered while Shutdown or CancelRuns cancels the table is either seen by it
  // or sees the flag here, so none escapes.
  if (stopping_.load()) {
    handle->stoppedByNode.store(true);
    cancel();
  }

  auto run = std::make_shared<admittedRun>(admittedRun{
      .adapter = std::move(adapter),
      .spec = std::move(spec),
      .ctx = runCtx,
      .cancel = cancel,
      .handle = std::move(handle),
      .sink = std::make_unique<sessionSink>(session, out_, nodeID_, sessionID, req.background,
                                            metrics_),
      .outcome = nullptr,
      .adapterPermit = &adapterPermit,
      .admitted = admitted,
  });
  run->outcome = std::make_unique<runOutcomeSink>(*run->sink, req.run_id);

  if (req.background) {
    startBackground(std::move(run));
    return {};
  }
  return runBody(*run);
}

Error Node::runBody(admittedRun& run) {
  Error result = run.adapter->Execute(run.ctx, run.spec, *run.outcome);
  finishRun(run, result);
  return result;
}

void Node::finishRun(admittedRun& run, const Error& result) {
  // A run the node's stop already recorded keeps that row, and counts as it says.
  // What the run cost, as its adapter told it in its terminal event.
  const runtime::RunCost cost = run.outcome->Cost();
  const outcome end =
      run.handle->claimOutcome()
          ? completeRun(run.spec.run_id, result, run.handle->stoppedByNode.load(), cost)
          : outcome{kStatusCancelled, kNodeStoppedReason};
  if (metrics_ != nullptr) {
    metrics_->RunEnded(run.handle->adapter, end.status, Clock::now() - run.admitted);
    metrics_->RunCost(run.handle->adapter, end.status, MetricsFigures(cost));
  }
  run.handle->done.Raise();
  runs_.deregister(run.spec.run_id, run.handle.get());
  run.cancel();
  run.adapterPermit->release();
  globalPermit_.release();
  // Only now may the edge hear of the end: the row is final and the permits are free,
  // so a run it sends in answer finds them.
  // The edge hears what the history says: a run the stop cancelled ends "cancelled".
  if (run.handle->stoppedByNode.load()) run.outcome->Overrule(end.status);
  if (Error err = run.outcome->Finish(end.status, end.errorText)) {
    logger_->Debug("session: send terminal event", {{"run_id", run.spec.run_id}, ErrField(err)});
  }
  runFinished();
}

Error Node::refused(Error err) {
  runFinished();
  return err;
}

void Node::runFinished() {
  unfinished_.fetch_sub(1);
  // BeginDrain sets the flag before it reads the count, and a finish lowers the count
  // before it reads the flag: one of the two sees both and raises the signal.
  if (draining_.load() && unfinished_.load() == 0) drained_.Raise();
}

void Node::BeginDrain() {
  draining_.store(true);
  if (unfinished_.load() == 0) drained_.Raise();
}

void Node::CancelRuns() {
  BeginDrain();
  stopping_.store(true);
  for (const auto& handle : runs_.active()) {
    handle->stoppedByNode.store(true);
    handle->cancel();
  }
}

bool Node::WaitRunsEnded(Clock::time_point deadline) { return drained_.WaitUntil(deadline); }

size_t Node::StopRuns() {
  {
    std::unique_lock admit(admitMu_);
    runsStopped_ = true;
  }
  BeginDrain();
  return recordStopped(runs_.active());
}

size_t Node::recordStopped(const std::vector<std::shared_ptr<runHandle>>& runs) {
  std::vector<std::string> ids;
  std::vector<const runHandle*> recording;
  for (const auto& handle : runs) {
    if (handle->claimOutcome()) {
      ids.push_back(handle->runID);
    } else {
      recording.push_back(handle.get());
    }
  }
  // Never cancelled: the rows must land before the store closes.
  if (auto err =
          store_->CompleteRuns(Context::Background(), ids, kStatusCancelled, kNodeStoppedReason)) {
    logger_->Warn("store: complete stopped runs", {{"count", ids.size()}, ErrField(err)});
  }
  for (const auto& id : ids) {
    logger_->Warn("run ended",
                  {{"run_id", id}, {"status", kStatusCancelled}, {"error", kNodeStoppedReason}});
  }
  // Ends the adapters' work for them (processes, requests); not awaited.
  for (const auto& handle : runs) handle->cancel();
  // A run that ended just now writes its own row; it is a single statement, so the
  // store's close waits for it once it has begun, and a short bound covers the rest.
  const auto deadline = Clock::now() + kOwnOutcomeWait;
  for (const runHandle* handle : recording) (void)handle->done.WaitUntil(deadline);
  return ids.size();
}

Node::outcome Node::completeRun(const std::string& runID, const Error& result, bool stoppedByNode,
                                const runtime::RunCost& cost) {
  const char* status = kStatusCompleted;
  std::string errorText;
  if (result) {
    if (stoppedByNode) {
      // The stop ended it, whatever the adapter made of its cancel ("context canceled", a
      // killed tool): recorded as a run the stop records itself.
      status = kStatusCancelled;
      errorText = kNodeStoppedReason;
    } else if (result.Is(runtime::ErrRunCancelled())) {
      status = kStatusCancelled;
    } else {
      status = kStatusFailed;
      errorText = result.message();
    }
    logger_->Warn("run ended", {{"run_id", runID}, {"status", status}, ErrField(result)});
  }
  // Never cancelled, so the outcome is recorded even after the run's own cancellation.
  if (auto err = store_->CompleteRun(Context::Background(), runID, status, errorText, cost)) {
    logger_->Warn("store: complete run", {{"run_id", runID}, ErrField(err)});
  }
  return {status, std::move(errorText)};
}

void Node::startBackground(std::shared_ptr<admittedRun> run) {
  std::list<backgroundTask> finished;
  {
    std::lock_guard lock(backgroundMu_);
    for (auto it = background_.begin(); it != background_.end();) {
      auto next = std::next(it);
      if (it->ended) finished.splice(finished.end(), background_, it);
      it = next;
    }
    auto task = background_.emplace(background_.end());
    try {
      task->thread = std::thread([this, task, run] {
        runBody(*run);
        {
          std::lock_guard lock(backgroundMu_);
          task->ended = true;
        }
        backgroundCv_.notify_all();
      });
    } catch (const std::system_error& e) {
      background_.erase(task);
      const Error err = Errorf("node: run {}: start task: {}", run->spec.run_id, e.what());
      logger_->Warn("run start failed", {{"run_id", run->spec.run_id}, ErrField(err)});
      finishRun(*run, err);
    }
  }
  for (auto& task : finished) task.thread.join();
}

void Node::Wait() {
  std::list<backgroundTask> tasks;
  {
    std::unique_lock lock(backgroundMu_);
    backgroundCv_.wait(lock, [&] {
      for (const auto& task : background_) {
        if (!task.ended) return false;
      }
      return true;
    });
    tasks.splice(tasks.end(), background_);
  }
  for (auto& task : tasks) task.thread.join();
}

Error Node::OnCancel(const Context& ctx, transport::Sender& session,
                     const vumo::CancelRequest& req) {
  logger_->Info("cancel request",
                {{"run_id", req.run_id()}, {"action", events::EnumText(req.action())}});
  if (req.action() == vumo::CANCEL_ACTION_TERMINATE_SESSION) {
    auto adapter = router_->LookupAdapter(req.adapter());
    if (!adapter.ok()) return Wrap(adapter.error(), "node");
    auto* terminator = dynamic_cast<runtime::SessionTerminator*>(adapter->get());
    if (terminator == nullptr) {
      return Errorf("node: adapter {} does not support session termination", Quote(req.adapter()));
    }
    return terminator->TerminateSession(ctx, req.target(),
                                        runtime::SessionOrDefault(req.session_id()));
  }
  // Only looks up and cancels; the run's own task records the outcome.
  runs_.cancelRun(req.run_id());
  return {};
}

}  // namespace vumo::node
