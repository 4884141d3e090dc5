#include "apps/node/internal/bootstrap/app.h"

#include <utility>

#include "apps/node/internal/adapters/factory.h"
#include "apps/node/internal/bootstrap/edge_event.h"
#include "apps/node/internal/bootstrap/workspace.h"
#include "apps/node/internal/router/router.h"

namespace vumo::bootstrap {

using observability::ErrField;

App::App(config::NodeConfig cfg, observability::LoggerPtr logger, std::ostream* console,
         transport::DialOptions dial)
    : cfg_(std::move(cfg)), logger_(std::move(logger)), console_(console), dial_(dial) {}

App::~App() {
  StopMetrics();
  // The session first: closing it ends the receive task, and its destructor joins the
  // run-request tasks and the channel's tasks, which call into the node core.
  session_.reset();
  node_.reset();
  registry_.reset();
  store_.reset();
}

Error App::failStart(Error err, const char* step) {
  (void)session_->Close();
  session_.reset();
  return Wrap(err, std::string("bootstrap: ") + step);
}

Error App::Start(const Context& ctx) {
  // 1. The edge session, registered.
  step_ = "dial edge";
  auto reg =
      transport::DialEdge(ctx, cfg_.Transport.EdgeAddr, cfg_.Transport.Token, logger_, dial_);
  if (!reg.ok()) return Wrap(reg.error(), "bootstrap: dial edge");
  session_ = std::move(reg->session);
  const vumo::NodeConfigPayload* payload = reg->config ? &*reg->config : nullptr;

  // 2. The adapters the edge configured.
  step_ = "build adapters";
  auto registry = adapters::BuildFromPayload(payload, logger_);
  if (!registry.ok()) return failStart(registry.error(), "build adapters");

  // 3-4. The run store in the workspace.
  step_ = "workspace";
  const bool hasRuntime = payload && payload->has_runtime();
  const std::string root = hasRuntime ? payload->runtime().workspace_root() : "";
  auto dsn = storeDSN(root);
  if (!dsn.ok()) return failStart(dsn.error(), "workspace");
  step_ = "store";
  auto st = store::Store::New(*dsn, logger_);
  if (!st.ok()) return failStart(st.error(), "store");

  // 5. The lifecycle adapters (eager sessions).
  step_ = "start adapters";
  if (Error err = (*registry)->Start(ctx)) {
    (void)(*registry)->Stop(Context::Background());
    (void)session_->Close();
    session_.reset();
    (void)(*st)->Close();
    return Wrap(err, "bootstrap: start adapters");
  }
  registry_ = std::move(*registry);
  store_ = std::move(*st);

  // 6. The router and the node core.
  step_ = "node";
  const int32_t concurrency = hasRuntime ? payload->runtime().concurrency() : 0;
  node_ = std::make_shared<node::Node>(session_->NodeID(), router::NewRouter(registry_, logger_),
                                       store_, concurrency, console_, logger_);

  // 7. The printer before the handler, so no notice of a served node goes unshown. Until
  // the handler is set, runs are dropped and commands answered "handler not ready".
  step_ = "handlers";
  session_->SetEventHandler(
      [out = console_](const vumo::EdgeNodeEvent& event) { printEdgeEvent(out, event); });
  session_->SetHandler(node_);

  // 9. The metrics endpoint; its failure costs only the endpoint.
  step_ = "metrics";
  metrics_ = std::make_unique<observability::MetricsServer>();
  metricsTask_ = std::thread([this] { serveMetrics(); });
  step_ = "done";
  return Error();
}

void App::serveMetrics() {
  Error err = metrics_->Serve(cfg_.Metrics.Port);
  if (err.Is(observability::ErrServerClosed())) return;  // stopped at shutdown
  logger_->Warn("metrics server exited", {ErrField(err)});
}

Error App::Stop(const Context&) {
  // Runs that arrive while the adapters and the link go are refused, not left behind.
  if (node_) node_->BeginDrain();
  if (registry_) {
    if (Error err = registry_->Stop(Context::Background())) return err;
  }
  if (session_) {
    if (Error err = session_->Close()) return err;
  }
  // No run can reach the edge any more: what still executes is recorded as stopped, so
  // the history never keeps a run "running" that no process runs.
  if (node_) (void)node_->StopRuns();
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
  if (session_ && session_->RunningRunTasks() > 0) return false;
  if (node_ && node_->ActiveRuns() > 0) return false;
  return true;
}

}  // namespace vumo::bootstrap
