#include "apps/node/internal/transport/session.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "apps/node/internal/transport/address.h"
#include "packages/base/text.h"
#include "packages/events/edge_node_event.h"

namespace vumo::transport {

namespace {

using observability::Field;

// A log field that is left out when `text` is empty (a success Error writes no field).
Field fieldIfSet(std::string key, const std::string& text) {
  if (text.empty()) return Field(std::move(key), Error());
  return Field(std::move(key), text);
}

// Sends the registration request up to kRegisterAttempts times and returns the edge's
// reply. A dead connection ends the attempts at once: a retry could only fail the same way.
Result<std::shared_ptr<vumo::RegisterResponse>> registerWithEdge(const Context& ctx,
                                                                 msgchannel::TcpClient& client,
                                                                 const std::string& token,
                                                                 observability::Logger& logger,
                                                                 const DialOptions& opts) {
  if (Error err = SleepContext(ctx, opts.register_delay)) return err;
  vumo::RegisterRequest req;
  req.set_token(token);
  for (int attempt = 1;; ++attempt) {
    auto reply = msgchannel::SendRequestTyped<vumo::RegisterRequest, vumo::RegisterResponse>(
        client, req, opts.register_timeout);
    if (reply.ok()) return std::move(*reply);
    if (attempt == kRegisterAttempts || !client.IsAlive()) return reply.error();
    logger.Warn("register request failed, retrying",
                {{"attempt", attempt}, observability::ErrField(reply.error())});
    if (Error err = SleepContext(ctx, opts.register_retry_pause)) return err;
  }
}

}  // namespace

msgchannel::ParserMap nodeParserMap() {
  return msgchannel::ParserMapOf<vumo::RunRequest, vumo::EdgeNodeEvent, vumo::CancelRequest,
                                 vumo::NodeCommandRequest, vumo::RegisterResponse>();
}

Result<RegisterResult> DialEdge(const Context& ctx, const std::string& addr,
                                const std::string& token, observability::LoggerPtr logger,
                                const DialOptions& opts) {
  if (!logger) logger = observability::NopLogger();
  // The runs' events go out through the untyped Send; naming their type here spares
  // building protobuf's descriptors for it.
  (void)msgchannel::MessageTypeName<vumo::RunEvent>();

  // 1-2. The address and its port.
  auto hostPort = SplitHostPort(addr);
  if (!hostPort.ok()) {
    const Error& err = hostPort.error();
    return Wrapf(err, "transport: invalid addr {}: {}", Quote(addr), err.message());
  }
  auto port = ParseDecimal(hostPort->port);
  if (!port.ok()) {
    const Error& err = port.error();
    return Wrapf(err, "transport: invalid port {}: {}", Quote(hostPort->port), err.message());
  }

  // 3. The channel. A number that is no TCP port fails as dialing it would.
  if (*port < 0 || *port > 65535) {
    return Errorf("transport: dial edge {}: dial tcp: address {}: invalid port", addr, *port);
  }
  auto client =
      msgchannel::DialTcp(ctx, hostPort->host, static_cast<int>(*port), opts.heartbeat_interval_sec,
                          opts.heartbeat_wait_sec, nodeParserMap());
  if (!client.ok()) {
    const Error& err = client.error();
    return Wrapf(err, "transport: dial edge {}: {}", addr, err.message());
  }

  // 4-5. Registration; the connection is closed on every failure.
  auto reply = registerWithEdge(ctx, **client, token, *logger, opts);
  if (!reply.ok()) {
    (void)(*client)->Close();
    const Error& err = reply.error();
    return Wrapf(err, "transport: register: {}", err.message());
  }
  const vumo::RegisterResponse& res = **reply;
  if (!res.accepted()) {
    (void)(*client)->Close();
    return Errorf("transport: register rejected: {}", res.reason());
  }

  // 6-8. The session.
  std::unique_ptr<Session> session(
      new Session(std::move(*client), logger, res.node_id(), res.alias()));
  session->installListeners();
  logger->Info("registered with edge", {{"node_id", res.node_id()}, {"alias", res.alias()}});

  RegisterResult out;
  out.session = std::move(session);
  out.node_id = res.node_id();
  out.alias = res.alias();
  if (res.has_config()) out.config = res.config();
  return out;
}

Session::Session(std::unique_ptr<msgchannel::TcpClient> client, observability::LoggerPtr logger,
                 std::string nodeID, std::string alias)
    : client_(std::move(client)),
      logger_(std::move(logger)),
      nodeID_(std::move(nodeID)),
      alias_(std::move(alias)) {}

Session::~Session() {
  (void)Close();
  // Once closed, the receive task has ended and starts no more runs. The run tasks still
  // send through the client, so they are joined before it goes; the client then joins its
  // own tasks before any other field is destroyed.
  runs_.JoinAll();
  client_.reset();
}

Error Session::Send(const google::protobuf::Message& msg) { return client_->Send(msg); }

bool Session::IsAlive() const { return client_ && client_->IsAlive(); }

void Session::SetHandler(std::shared_ptr<Handler> handler) {
  std::unique_lock lock(mu_);
  handler_ = std::move(handler);
}

void Session::SetEventHandler(EventHandler fn) {
  std::unique_lock lock(mu_);
  eventHandler_ = std::move(fn);
}

Error Session::Close() {
  {
    std::unique_lock lock(mu_);
    if (closeReason_.empty()) closeReason_ = std::string(kCloseReasonLocalShutdown);
  }
  return client_->Close();
}

msgchannel::DisconnectInfo Session::DisconnectInfo() const { return client_->DisconnectInfo(); }

std::shared_ptr<Handler> Session::handler() const {
  std::shared_lock lock(mu_);
  return handler_;
}

void Session::deliverEvent(const vumo::EdgeNodeEvent& event) const {
  EventHandler fn;
  {
    std::shared_lock lock(mu_);
    fn = eventHandler_;
  }
  if (fn) fn(event);
}

// The listeners, in this order: run requests, cancels, commands, edge notices, and the
// disconnect listener.
void Session::installListeners() {
  msgchannel::TcpClient& c = *client_;
  msgchannel::AddListenerTyped<vumo::RunRequest>(
      c, [this](std::shared_ptr<const vumo::RunRequest> req) { onRunRequest(std::move(req)); });
  msgchannel::AddListenerTyped<vumo::CancelRequest>(
      c, [this](const vumo::CancelRequest& req) { onCancel(req); });
  msgchannel::AddRequestListenerTyped<vumo::NodeCommandRequest, vumo::NodeCommandResponse>(
      c, [this](const vumo::NodeCommandRequest& req) -> Result<vumo::NodeCommandResponse> {
        return onCommandRequest(req);
      });
  msgchannel::AddListenerTyped<vumo::EdgeNodeEvent>(
      c, [this](const vumo::EdgeNodeEvent& event) { onEdgeEvent(event); });
  c.AddDisconnectListener([this](msgchannel::TcpClient& client) { onDisconnected(client); });
  // A link lost before the listener was added is never reported by it; the channel is
  // marked dead before its disconnect listeners are taken, so this check catches it.
  if (!c.IsAlive()) onDisconnected(c);
}

// On the receive task: hand the run to a task of its own, so that the receive task goes
// straight on to the next message (a run may take as long as its adapter does).
void Session::onRunRequest(std::shared_ptr<const vumo::RunRequest> req) {
  auto body = [this, req] {
    std::shared_ptr<Handler> h = handler();
    if (!h) return;  // not serving yet: dropped
    if (Error err = h->OnRunRequest(Context::Background(), *this, *req)) {
      logger_->Warn("run request error", {{"run_id", req->run_id()}, observability::ErrField(err)});
    }
  };
  try {
    // False only while the Session is being destroyed: the run is dropped.
    (void)runs_.Start(std::move(body));
  } catch (const std::system_error& e) {
    logger_->Warn("run request error", {{"run_id", req->run_id()},
                                        {"error", fmt::format("start run task: {}", e.what())}});
  }
}

void Session::onCancel(const vumo::CancelRequest& req) {
  std::shared_ptr<Handler> h = handler();
  if (!h) return;
  if (Error err = h->OnCancel(Context::Background(), *this, req)) {
    logger_->Warn("cancel error", {{"run_id", req.run_id()}, observability::ErrField(err)});
  }
}

// Every command gets exactly one reply: the handler's answer, or its error as the
// answer's only field.
vumo::NodeCommandResponse Session::onCommandRequest(const vumo::NodeCommandRequest& req) {
  vumo::NodeCommandResponse reply;
  std::shared_ptr<Handler> h = handler();
  if (!h) {
    reply.set_error("handler not ready");
    return reply;
  }
  auto res = h->OnCommandRequest(Context::Background(), *this, req);
  if (res.ok()) return std::move(*res);
  reply.set_error(res.error().message());
  return reply;
}

void Session::onEdgeEvent(const vumo::EdgeNodeEvent& event) { deliverEvent(event); }

void Session::onDisconnected(msgchannel::TcpClient& client) {
  if (disconnectNoticed_.exchange(true)) return;  // the notice is delivered once
  const msgchannel::DisconnectInfo info = client.DisconnectInfo();
  logger_->Info("disconnected from edge", {fieldIfSet("transport_close_reason", info.Reason),
                                           fieldIfSet("transport_close_error", info.Error)});
  std::string reason;
  {
    std::shared_lock lock(mu_);
    reason = closeReason_.empty() ? std::string(kCloseReasonTransportClosed) : closeReason_;
  }
  std::map<std::string, std::string> metadata;
  if (!info.Reason.empty()) metadata["transport_close_reason"] = info.Reason;
  if (!info.Error.empty()) metadata["transport_close_error"] = info.Error;
  deliverEvent(events::NewEdgeNodeEvent("node", "edge.disconnected", nodeID_, alias_, reason,
                                        metadata.empty() ? nullptr : &metadata));
}

}  // namespace vumo::transport
