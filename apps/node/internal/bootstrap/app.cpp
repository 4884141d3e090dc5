#include "apps/node/internal/bootstrap/app.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <random>
#include <utility>

#include "apps/node/internal/adapters/factory.h"
#include "apps/node/internal/bootstrap/edge_event.h"
#include "apps/node/internal/bootstrap/workspace.h"
#include "apps/node/internal/router/router.h"
#include "packages/observability/run_metrics.h"

namespace vumo::bootstrap {

using observability::ErrField;

namespace {

// Whether two registrations configure the node alike: the same node id and the same
// configuration payload, compared in its deterministic encoding.
bool sameRegistration(const transport::Registration& a, const transport::Registration& b) {
  if (a.node_id != b.node_id || a.config.has_value() != b.config.has_value()) return false;
  if (!a.config) return true;
  auto encode = [](const vumo::NodeConfigPayload& p) {
    std::string out;
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    p.SerializeToCodedStream(&coded);
    coded.Trim();
    return out;
  };
  return encode(*a.config) == encode(*b.config);
}

// The pause before the next attempt: uniform between half the step and the whole step, so
// that nodes cut off together do not all come back in the same instant.
Duration jittered(Duration step, std::mt19937_64& rng) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
  std::uniform_int_distribution<int64_t> pick(ns / 2, std::max<int64_t>(ns, 1));
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(pick(rng)));
}

}  // namespace

App::App(config::NodeConfig cfg, observability::LoggerPtr logger, std::ostream* console,
         transport::DialOptions dial, std::shared_ptr<Containment> containment)
    : cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      console_(console),
      dial_(dial),
      containment_(std::move(containment)) {}

App::~App() {
  stopKeeper();
  StopMetrics();
  // The session first: closing it ends the receive task, and its destructor joins the
  // run-request tasks and the channel's tasks, which call into the node core.
  session_.reset();
  node_.reset();
  registry_.reset();
  store_.reset();
  retired_.clear();
}

Error App::failStart(Error err, const char* step) {
  (void)session_->Close();
  session_.reset();
  return Wrap(err, std::string("bootstrap: ") + step);
}

Result<App::serving> App::build(const Context& ctx, const transport::Registration& reg,
                                const serving* reuse) {
  const vumo::NodeConfigPayload* payload = reg.config ? &*reg.config : nullptr;
  serving out;

  // 2. The adapters the edge configured.
  step_ = "build adapters";
  auto registry = adapters::BuildFromPayload(payload, logger_, {containment_, cfg_.Cgroups});
  if (!registry.ok()) return Wrap(registry.error(), "bootstrap: build adapters");

  // 3-4. The run store in the workspace.
  step_ = "workspace";
  const bool hasRuntime = payload && payload->has_runtime();
  const std::string root = hasRuntime ? payload->runtime().workspace_root() : "";
  auto dsn = storeDSN(root);
  if (!dsn.ok()) return Wrap(dsn.error(), "bootstrap: workspace");
  out.dsn = *dsn;
  step_ = "store";
  if (reuse && reuse->dsn == out.dsn && reuse->store) {
    out.store = reuse->store;
  } else {
    auto st = store::Store::New(*dsn, logger_);
    if (!st.ok()) return Wrap(st.error(), "bootstrap: store");
    out.store = std::move(*st);
  }
  // The conversations agent tools keep across runs, as an earlier process of this node
  // (or the adapters before a reconnect) left them. A history that cannot give them back
  // costs those conversations, not the start.
  if (Error err = (*registry)->KeepConversations(ctx, out.store)) {
    logger_->Warn("bootstrap: load conversations", {ErrField(err)});
  }

  // 5. The lifecycle adapters (eager sessions).
  step_ = "start adapters";
  if (Error err = (*registry)->Start(ctx)) {
    (void)(*registry)->Stop(Context::Background());
    if (out.store != (reuse ? reuse->store : nullptr)) (void)out.store->Close();
    return Wrap(err, "bootstrap: start adapters");
  }
  out.registry = std::move(*registry);

  // 6. The router and the node core.
  step_ = "node";
  const int32_t concurrency = hasRuntime ? payload->runtime().concurrency() : 0;
  out.node = std::make_shared<node::Node>(reg.node_id, router::NewRouter(out.registry, logger_),
                                          out.store, concurrency, console_, logger_);
  out.node->SetAdapterLimits(config::AdapterLimits(cfg_.Adapters));
  if (containment_) {
    out.node->SetContainment(std::string(containment_->Mode()), containment_->Reason());
  }
  return out;
}

Error App::Start(const Context& ctx) {
  // 1. The edge session, registered.
  step_ = "dial edge";
  auto reg =
      transport::DialEdge(ctx, cfg_.Transport.EdgeAddr, cfg_.Transport.Token, logger_, dial_);
  if (!reg.ok()) return Wrap(reg.error(), "bootstrap: dial edge");
  session_ = std::move(reg->session);
  transport::Registration first{reg->node_id, reg->alias, std::move(reg->config)};

  // 2-6.
  auto built = build(ctx, first, nullptr);
  if (!built.ok()) {
    (void)session_->Close();
    session_.reset();
    return built.error();
  }
  {
    std::lock_guard lock(mu_);
    registry_ = std::move(built->registry);
    store_ = std::move(built->store);
    node_ = std::move(built->node);
    dsn_ = std::move(built->dsn);
    registration_ = std::move(first);
  }

  // 7. The printer before the handler, so no notice of a served node goes unshown. Until
  // the handler is set, runs and cancels are held and commands answered "handler not
  // ready".
  step_ = "handlers";
  auto& metrics = observability::RunMetrics::Default();
  session_->SetEventHandler([out = console_, &metrics](const vumo::EdgeNodeEvent& event) {
    if (event.type() == "edge.disconnected") metrics.SetLinkUp(false);
    printEdgeEvent(out, event);
  });
  session_->SetHandler(node_);
  metrics.SetLinkUp(session_->IsAlive());

  // The link keeper, when the operator asked for reconnecting.
  if (cfg_.Transport.Reconnect.Enabled) keeper_ = std::thread([this] { keepLink(); });

  // 9. The metrics endpoint; its failure costs only the endpoint.
  step_ = "metrics";
  metrics_ = std::make_unique<observability::MetricsServer>([this] { return NotReadyReason(); });
  metricsTask_ = std::thread([this] { serveMetrics(); });
  step_ = "done";
  return Error();
}

void App::serveMetrics() {
  Error err = metrics_->Serve(cfg_.Metrics.Port);
  if (err.Is(observability::ErrServerClosed())) return;  // stopped at shutdown
  logger_->Warn("metrics server exited", {ErrField(err)});
}

void App::keepLink() {
  const Context& ctx = keeperScope_.first;
  const auto& rc = cfg_.Transport.Reconnect;
  const Duration initial =
      rc.InitialBackoff > Duration::zero() ? rc.InitialBackoff : std::chrono::seconds(1);
  const Duration longest = std::max(
      rc.MaxBackoff > Duration::zero() ? rc.MaxBackoff : std::chrono::seconds(30), initial);
  std::mt19937_64 rng(std::random_device{}());
  Duration step = initial;
  while (session_->WaitLinkDown(ctx)) {
    reapRetired(false);
    for (int attempt = 1;; ++attempt) {
      if (SleepContext(ctx, jittered(step, rng))) return;
      step = std::min(step * 2, longest);
      auto reg = session_->Redial(ctx);
      if (ctx.Done()) return;
      Error err = reg.ok() ? applyRegistration(ctx, *reg) : reg.error();
      if (!err) break;
      logger_->Warn("reconnect failed", {{"attempt", attempt}, ErrField(err)});
      if (reg.ok()) break;  // registered but not served: the dropped link starts over
    }
    if (!session_->IsAlive()) continue;
    step = initial;
    observability::RunMetrics::Default().SetLinkUp(true);
    observability::RunMetrics::Default().Reconnected();
    logger_->Info("reconnected to edge",
                  {{"node_id", session_->NodeID()}, {"alias", session_->Alias()}});
  }
}

Error App::applyRegistration(const Context& ctx, const transport::Registration& reg) {
  std::shared_ptr<node::Node> current;
  serving previous;
  {
    std::lock_guard lock(mu_);
    if (sameRegistration(reg, registration_)) {
      current = node_;
    } else {
      previous = {registry_, store_, node_, dsn_};
    }
  }
  if (current) {
    session_->SetHandler(std::move(current));
    return Error();
  }

  // Another configuration: built as at start, while the runs still executing finish on
  // the adapters they started with.
  auto built = build(ctx, reg, &previous);
  if (!built.ok()) {
    session_->DropLink();
    return built.error();
  }
  std::shared_ptr<node::Node> next = built->node;
  {
    std::lock_guard lock(mu_);
    // The old store stays open for its runs unless the new configuration shares it.
    if (previous.store == built->store) previous.store = nullptr;
    retired_.push_back(std::move(previous));
    registry_ = std::move(built->registry);
    store_ = std::move(built->store);
    node_ = std::move(built->node);
    dsn_ = std::move(built->dsn);
    registration_ = reg;
  }
  logger_->Info("applied new configuration from edge", {{"node_id", reg.node_id}});
  session_->SetHandler(std::move(next));
  reapRetired(false);
  return Error();
}

void App::reapRetired(bool all) {
  std::vector<serving> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (all || !it->node || it->node->ActiveRuns() == 0) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : done) {
    if (s.registry) (void)s.registry->Stop(Context::Background());
    if (s.store) (void)s.store->Close();
  }
}

void App::stopKeeper() {
  stopping_ = true;
  keeperScope_.second();
  // Every wait of the keeper, a registration in progress included, ends with its context.
  if (keeper_.joinable()) keeper_.join();
}

Clock::time_point App::runsEndDeadline(const Context& ctx) {
  auto deadline = Clock::now() + kRunsEndWait;
  // What the stop does after the wait (the link's barrier and sync, the history) keeps
  // its share of the stop's own limit.
  if (auto limit = ctx.Deadline()) deadline = std::min(deadline, *limit - kAfterRunsEnd);
  return deadline;
}

Error App::endRuns(const Context& ctx) {
  std::vector<std::shared_ptr<node::Node>> nodes;
  {
    std::lock_guard lock(mu_);
    if (node_) nodes.push_back(node_);
    for (const auto& s : retired_) {
      if (s.node) nodes.push_back(s.node);
    }
  }
  const auto deadline = runsEndDeadline(ctx);
  // New runs are refused from here on, and the executing ones are cancelled: each ends,
  // records its row and tells the edge while the link is still open.
  for (const auto& n : nodes) n->CancelRuns();
  // Sessions and servers of the adapters end too; runs that used them end with them.
  if (registry_) {
    if (Error err = registry_->Stop(Context::Background())) return err;
  }
  int32_t left = 0;
  for (const auto& n : nodes) {
    if (!n->WaitRunsEnded(deadline)) left += n->ActiveRuns();
  }
  if (left > 0) logger_->Warn("runs still executing at stop", {{"runs", left}});
  return Error();
}

Error App::Stop(const Context& ctx) {
  stopKeeper();
  // Every run the edge heard start hears its end before the link closes, within a bound.
  if (Error err = endRuns(ctx)) return err;
  if (session_) {
    if (Error err = session_->Close()) return err;
  }
  // No run can reach the edge any more: what still executes is recorded as stopped, so
  // the history never keeps a run "running" that no process runs.
  if (node_) (void)node_->StopRuns();
  for (auto& s : retired_) {
    if (s.node) (void)s.node->StopRuns();
  }
  reapRetired(true);
  if (store_) return store_->Close();
  return Error();
}

void App::StopMetrics() {
  if (metrics_) metrics_->Stop();
  if (metricsTask_.joinable()) metricsTask_.join();
}

int App::WaitMetricsListening(Duration timeout) const {
  return metrics_ ? metrics_->WaitListening(timeout) : 0;
}

bool App::Idle() const {
  if (session_ && (session_->RunningRunTasks() > 0 || session_->RunningCommandTasks() > 0 ||
                   session_->RunningTerminateTasks() > 0)) {
    return false;
  }
  std::lock_guard lock(mu_);
  if (node_ && node_->ActiveRuns() > 0) return false;
  for (const auto& s : retired_) {
    if (s.node && s.node->ActiveRuns() > 0) return false;
  }
  return true;
}

std::string App::NotReadyReason() const {
  if (stopping_) return "stopping";
  if (!session_) return "starting";
  if (!session_->IsAlive()) return "edge link down";
  if (!session_->HandlerReady()) return "handler not installed";
  return "";
}

}  // namespace vumo::bootstrap
