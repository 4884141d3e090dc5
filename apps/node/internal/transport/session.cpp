#include "apps/node/internal/transport/session.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "apps/node/internal/transport/address.h"
#include "packages/base/text.h"
#include "packages/events/edge_node_event.h"
#include "packages/observability/run_metrics.h"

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

int64_t nowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One connection to the edge. It is the Sender handed to the handler with every request
// that came over it, so a run keeps sending on the connection that brought it: once that
// connection is gone its sends fail with "not connected", even after a new connection
// has replaced it. The client is released (its tasks joined) when the Session retires
// the link; the small Link itself lives as long as the Session, because a run may still
// hold it.
class Link final : public Sender, public std::enable_shared_from_this<Link> {
 public:
  Error Send(const google::protobuf::MessageLite& msg) override {
    auto c = client();
    return c ? c->Send(msg) : msgchannel::ErrNotConnected();
  }
  bool IsAlive() const override {
    auto c = client();
    return c && c->IsAlive();
  }

  std::shared_ptr<msgchannel::TcpClient> client() const {
    std::lock_guard lock(mu_);
    return client_;
  }
  void setClient(std::shared_ptr<msgchannel::TcpClient> c) {
    std::lock_guard lock(mu_);
    client_ = std::move(c);
  }
  // Drops the Link's hold on its client; the client goes (joining its tasks) once no
  // task of the Session uses it. Never called on one of the client's own tasks.
  void release() { setClient(nullptr); }

  // The node id the edge registered on this connection; empty until then, and for good
  // when the registration failed.
  std::string nodeID() const {
    std::lock_guard lock(mu_);
    return nodeID_;
  }
  // Ends the registration on this connection: adopted with `id`, or failed with none.
  void settle(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      nodeID_ = id;
    }
    settled.Raise();
  }

  Signal settled;                    // the registration on this connection has ended
  Signal down;                       // raised once the connection has closed
  std::atomic<bool> noticed{false};  // the disconnect notice was delivered

 private:
  mutable std::mutex mu_;  // guards client_ and nodeID_
  std::shared_ptr<msgchannel::TcpClient> client_;
  std::string nodeID_;
};

msgchannel::ParserMap nodeParserMap() {
  return msgchannel::ParserMapOf<vumo::RunRequest, vumo::EdgeNodeEvent, vumo::CancelRequest,
                                 vumo::NodeCommandRequest, vumo::RegisterResponse>();
}

Result<RegisterResult> DialEdge(const Context& ctx, const std::string& addr,
                                const std::string& token, observability::LoggerPtr logger,
                                const DialOptions& opts) {
  if (!logger) logger = observability::NopLogger();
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
  // A number that is no TCP port fails as dialing it would.
  if (*port < 0 || *port > 65535) {
    return Errorf("transport: dial edge {}: dial tcp: address {}: invalid port", addr, *port);
  }

  // 3-8. The channel, registration and the session.
  std::unique_ptr<Session> session(
      new Session(hostPort->host, static_cast<int>(*port), addr, token, std::move(logger), opts));
  auto reg = session->connect(ctx, false);
  if (!reg.ok()) return reg.error();
  RegisterResult out;
  out.session = std::move(session);
  out.node_id = reg->node_id;
  out.alias = reg->alias;
  out.config = std::move(reg->config);
  return out;
}

Session::Session(std::string host, int port, std::string addr, std::string token,
                 observability::LoggerPtr logger, DialOptions opts)
    : host_(std::move(host)),
      port_(port),
      addr_(std::move(addr)),
      token_(std::move(token)),
      logger_(std::move(logger)),
      opts_(opts) {}

Result<Registration> Session::connect(const Context& ctx, bool abortOnDone) {
  auto link = std::make_shared<Link>();
  // The listeners are in place before the channel reads anything, so a request that
  // arrives with (or right behind) the registration answer is held, not lost.
  auto client = msgchannel::DialTcp(
      ctx, host_, port_, opts_.heartbeat_interval_sec, opts_.heartbeat_wait_sec, nodeParserMap(),
      [this, l = link.get()](msgchannel::TcpClient& c) { installListeners(*l, c); });
  if (!client.ok()) {
    const Error& err = client.error();
    return Wrapf(err, "transport: dial edge {}: {}", addr_, err.message());
  }
  link->setClient(std::shared_ptr<msgchannel::TcpClient>(std::move(*client)));
  auto c = link->client();
  bool closed;
  {
    std::unique_lock lock(mu_);
    closed = !closeReason_.empty();
    dialing_ = c;  // Close ends the registration from here on
  }
  if (closed) {
    link->settle("");  // before the close, which waits for a receive task waiting on it
    (void)c->Close();
  }
  // A registration request waits up to its own time limit; an owner that gives up on a
  // Redial ends it at once by closing the connection.
  CallbackRegistration abort;
  if (abortOnDone) abort = ctx.OnDone([c] { (void)c->Close(); });

  // Registration; the connection is closed on every failure, and what it brought is
  // forgotten.
  auto forget = [&] {
    link->settle("");  // a refusal waiting for the node id goes out without one
    (void)c->Close();  // returns once the receive task has ended: nothing more is held
    std::unique_lock lock(mu_);
    std::erase_if(held_, [&](const heldRequest& h) { return h.link == link; });
    dialing_ = nullptr;
  };
  auto reply = registerWithEdge(ctx, *c, token_, *logger_, opts_);
  if (!reply.ok()) {
    forget();
    const Error& err = reply.error();
    return Wrapf(err, "transport: register: {}", err.message());
  }
  const vumo::RegisterResponse& res = **reply;
  if (!res.accepted()) {
    forget();
    return Errorf("transport: register rejected: {}", res.reason());
  }

  Registration reg;
  reg.node_id = res.node_id();
  reg.alias = res.alias();
  if (res.has_config()) reg.config = res.config();
  if (!adopt(link, reg)) {
    forget();
    return Error::New("transport: session closed");
  }
  c->AddDisconnectListener(
      [this, l = link.get()](msgchannel::TcpClient& client) { onDisconnected(*l, client); });
  // A link lost before the listener was added is never reported by it; the channel is
  // marked dead before its disconnect listeners are taken, so this check catches it.
  if (!c->IsAlive()) onDisconnected(*link, *c);
  logger_->Info("registered with edge", {{"node_id", reg.node_id}, {"alias", reg.alias}});
  return reg;
}

bool Session::adopt(std::shared_ptr<Link> link, const Registration& reg) {
  std::shared_ptr<Link> previous;
  {
    std::unique_lock lock(mu_);
    dialing_ = nullptr;
    if (!closeReason_.empty()) return false;  // closed while registering
    nodeID_ = reg.node_id;
    alias_ = reg.alias;
    previous = std::exchange(link_, link);
    links_.push_back(link);
  }
  link->settle(reg.node_id);
  // The previous connection has closed (Redial runs only after that); its tasks are
  // joined here, on the owner's task, rather than kept for the Session's life.
  if (previous) previous->release();
  return true;
}

Result<Registration> Session::Redial(const Context& ctx) {
  std::shared_ptr<Link> current;
  {
    std::unique_lock lock(mu_);
    if (!closeReason_.empty()) return Error::New("transport: session closed");
    // The registration on the new connection may bring another configuration: nothing
    // is handed to the old handler until the owner has decided which one serves.
    handler_ = nullptr;
    current = link_;
  }
  if (auto c = current ? current->client() : nullptr) (void)c->Close();
  return connect(ctx, true);
}

Session::~Session() {
  (void)Close();
  commandScope_.second();
  // Once closed, the receive task has ended and starts no more tasks. The run and
  // command tasks still send through the links, so they are joined before the links
  // release their clients; each client then joins its own tasks.
  runs_.JoinAll();
  commands_.JoinAll();
  terminates_.JoinAll();
  std::vector<std::shared_ptr<Link>> links;
  {
    std::unique_lock lock(mu_);
    links = links_;
    held_.clear();
  }
  for (auto& l : links) l->release();
}

Error Session::Send(const google::protobuf::MessageLite& msg) {
  auto l = currentLink();
  return l ? l->Send(msg) : msgchannel::ErrNotConnected();
}

bool Session::IsAlive() const {
  auto l = currentLink();
  return l && l->IsAlive();
}

std::string Session::NodeID() const {
  std::shared_lock lock(mu_);
  return nodeID_;
}

std::string Session::Alias() const {
  std::shared_lock lock(mu_);
  return alias_;
}

std::shared_ptr<Link> Session::currentLink() const {
  std::shared_lock lock(mu_);
  return link_;
}

void Session::SetHandler(std::shared_ptr<Handler> handler) {
  {
    std::unique_lock lock(mu_);
    handler_ = std::move(handler);
    // Another call is handing requests over already; it goes on with this handler.
    if (!handler_ || draining_) return;
    draining_ = true;
  }
  // Requests that arrive meanwhile queue behind the held ones, so the handler sees them
  // all in arrival order.
  for (;;) {
    heldRequest item;
    std::shared_ptr<Handler> h;
    {
      std::unique_lock lock(mu_);
      if (held_.empty() || !handler_) {
        draining_ = false;
        return;
      }
      item = std::move(held_.front());
      held_.pop_front();
      h = handler_;
    }
    if (item.run) {
      startRun(std::move(item.link), std::move(h), std::move(item.run));
    } else {
      callCancel(std::move(item.link), std::move(h), std::move(item.cancel));
    }
  }
}

bool Session::HandlerReady() const {
  std::shared_lock lock(mu_);
  return handler_ != nullptr && !draining_;
}

void Session::SetEventHandler(EventHandler fn) {
  std::unique_lock lock(mu_);
  eventHandler_ = std::move(fn);
}

Error Session::Close() {
  std::shared_ptr<Link> l;
  std::shared_ptr<msgchannel::TcpClient> dialing;
  {
    std::unique_lock lock(mu_);
    if (closeReason_.empty()) closeReason_ = std::string(kCloseReasonLocalShutdown);
    l = link_;
    dialing = dialing_;
  }
  // A registration in progress fails at once instead of waiting out its time limit.
  if (dialing) (void)dialing->Close();
  if (!l) return Error();
  auto c = l->client();
  if (!c) return Error();
  // Every send that reported success must reach the edge's handlers, and an edge's
  // channel may drop what it has received but not yet delivered when the link ends under
  // it. So the close is a barrier: sends from now on fail "not connected", those under way
  // finish, then the edge confirms that it has taken in everything sent, then the socket
  // closes. A send that failed is one its run knows was not delivered.
  if (c->IsAlive()) {
    if (Error err = c->CloseSends(kCloseSyncLimit)) {
      logger_->Warn("session: sends still under way at close", {observability::ErrField(err)});
    }
    if (Error err = c->SyncWithPeer(kCloseSyncLimit)) {
      logger_->Warn("session: edge did not confirm delivery before close",
                    {observability::ErrField(err)});
    }
  }
  return c->Close();
}

void Session::DropLink() {
  auto l = currentLink();
  if (auto c = l ? l->client() : nullptr) (void)c->Close();
}

bool Session::WaitLinkDown(const Context& ctx) const {
  auto l = currentLink();
  if (!l) return true;
  (void)WaitAny({&l->down, &ctx.DoneSignal()});
  return l->down.Raised();
}

msgchannel::DisconnectInfo Session::DisconnectInfo() const {
  auto l = currentLink();
  auto c = l ? l->client() : nullptr;
  if (!c) return msgchannel::DisconnectInfo{"unknown", ""};
  return c->DisconnectInfo();
}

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

// The listeners, in this order: run requests, cancels, commands and edge notices. They
// use the client they were installed on directly: the receive task that calls them is
// that client's own, so the client outlives every call.
void Session::installListeners(Link& link, msgchannel::TcpClient& c) {
  msgchannel::AddListenerTyped<vumo::RunRequest>(
      c, [this, &link, &c](std::shared_ptr<const vumo::RunRequest> req) {
        onRunRequest(link, c, std::move(req));
      });
  msgchannel::AddListenerTyped<vumo::CancelRequest>(
      c, [this, &link](std::shared_ptr<const vumo::CancelRequest> req) {
        onCancel(link, std::move(req));
      });
  c.AddRequestListener(msgchannel::MessageTypeName<vumo::NodeCommandRequest>(),
                       [this, &link, &c](const msgchannel::MessagePtr& m, int32_t nonce) {
                         auto req = std::dynamic_pointer_cast<const vumo::NodeCommandRequest>(m);
                         if (req) onCommandRequest(link, c, std::move(req), nonce);
                       });
  msgchannel::AddListenerTyped<vumo::EdgeNodeEvent>(
      c, [this](const vumo::EdgeNodeEvent& event) { onEdgeEvent(event); });
}

Session::admit Session::holdOrHandle(heldRequest item, std::shared_ptr<Handler>* h) {
  std::unique_lock lock(mu_);
  if (handler_ && !draining_) {
    *h = handler_;
    return admit::kHandle;
  }
  if (held_.size() >= kMaxHeldRequests) return admit::kFull;
  held_.push_back(std::move(item));
  return admit::kHeld;
}

// On the receive task: hand the run to a task of its own, so that the receive task goes
// straight on to the next message (a run may take as long as its adapter does).
void Session::onRunRequest(Link& link, msgchannel::TcpClient& c,
                           std::shared_ptr<const vumo::RunRequest> req) {
  std::shared_ptr<Handler> h;
  switch (holdOrHandle({link.shared_from_this(), req, nullptr}, &h)) {
    case admit::kHandle:
      return startRun(link.shared_from_this(), std::move(h), std::move(req));
    case admit::kHeld:
      return;
    case admit::kFull:
      return refuseRun(link, c, *req);
  }
}

void Session::startRun(std::shared_ptr<Link> link, std::shared_ptr<Handler> h,
                       std::shared_ptr<const vumo::RunRequest> req) {
  auto body = [this, link, h, req] {
    if (Error err = h->OnRunRequest(Context::Background(), *link, *req)) {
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

// A run that cannot even be held gets its answer at once, so that the edge does not wait
// for a run that will never start.
void Session::refuseRun(Link& link, msgchannel::TcpClient& c, const vumo::RunRequest& req) {
  // The registration's answer is matched on the read task as it arrives, ahead of the
  // requests behind it, but the dialing task records the node id only once it wakes: the
  // burst right behind the answer can reach this point first. The refusal waits for that
  // record (at once in practice; a registration's own limits at most), so that it never
  // leaves without the node's id.
  if (!link.settled.WaitFor(registrationLimit())) {
    logger_->Warn("session: refusal before registration ended", {{"run_id", req.run_id()}});
  }
  const std::string message = fmt::format(
      "node not ready: {} requests already wait for the node to start", kMaxHeldRequests);
  logger_->Warn("run request refused", {{"run_id", req.run_id()}, {"error", message}});
  // No adapters are known yet to label it by.
  observability::RunMetrics::Default().RunRejected(observability::RunMetrics::kUnknownAdapter);
  vumo::RunEvent ev;
  ev.set_run_id(req.run_id());
  ev.set_type("error");
  ev.set_error(message);
  ev.set_timestamp(nowUnixNanos());
  ev.set_session_id(req.session_id().empty() ? "default" : req.session_id());
  ev.set_background(req.background());
  ev.set_node_id(link.nodeID());
  if (Error err = c.Send(ev)) {
    logger_->Warn("session: send refusal",
                  {{"run_id", req.run_id()}, observability::ErrField(err)});
  }
}

void Session::onCancel(Link& link, std::shared_ptr<const vumo::CancelRequest> req) {
  std::shared_ptr<Handler> h;
  switch (holdOrHandle({link.shared_from_this(), nullptr, req}, &h)) {
    case admit::kHandle:
      return callCancel(link.shared_from_this(), std::move(h), std::move(req));
    case admit::kHeld:
      return;
    case admit::kFull:
      logger_->Warn("cancel error", {{"run_id", req->run_id()},
                                     {"error", "node not ready: too many requests held"}});
      return;
  }
}

// A cancel of a run only finds and cancels it, so it runs here, in arrival order. Ending
// a conversation session may take seconds (a tool's server and its log readers, a synced
// delete in the run history), and on the receive task it would hold up heartbeats,
// cancels and runs behind it: it gets a task of its own, as a command does.
void Session::callCancel(std::shared_ptr<Link> link, std::shared_ptr<Handler> h,
                         std::shared_ptr<const vumo::CancelRequest> req) {
  auto body = [this, link, h, req](const Context& ctx) {
    if (Error err = h->OnCancel(ctx, *link, *req)) {
      logger_->Warn("cancel error", {{"run_id", req->run_id()}, observability::ErrField(err)});
    }
  };
  if (req->action() != vumo::CANCEL_ACTION_TERMINATE_SESSION) return body(Context::Background());
  std::string refusal;
  if (terminates_.Running() >= kMaxTerminateTasks) {
    refusal = fmt::format("node: too many session terminations in progress (limit {})",
                          kMaxTerminateTasks);
  } else {
    try {
      (void)terminates_.Start([body, ctx = commandScope_.first] { body(ctx); });
      return;  // or dropped: the Session is being destroyed
    } catch (const std::system_error& e) {
      refusal = fmt::format("node: start terminate task: {}", e.what());
    }
  }
  logger_->Warn("cancel error", {{"run_id", req->run_id()}, {"error", refusal}});
}

Duration Session::registrationLimit() const {
  return opts_.register_delay + kRegisterAttempts * opts_.register_timeout +
         (kRegisterAttempts - 1) * opts_.register_retry_pause;
}

// Every command gets exactly one reply: the handler's answer, or its error as the
// answer's only field. The handler runs on a task of its own and replies from there.
void Session::onCommandRequest(Link& link, msgchannel::TcpClient& c,
                               std::shared_ptr<const vumo::NodeCommandRequest> req, int32_t nonce) {
  std::shared_ptr<Handler> h = handler();
  vumo::NodeCommandResponse refusal;
  if (!h) {
    refusal.set_error("handler not ready");
  } else if (commands_.Running() >= kMaxCommandTasks) {
    refusal.set_error(
        fmt::format("node: too many commands in progress (limit {})", kMaxCommandTasks));
  } else {
    auto body = [this, l = link.shared_from_this(), h, req, nonce] {
      vumo::NodeCommandResponse reply = answerCommand(*h, *l, *req);
      // A connection gone meanwhile takes no reply; the edge has dropped the request.
      if (auto client = l->client()) (void)client->SendReply(reply, nonce);
    };
    try {
      if (commands_.Start(std::move(body))) return;
      return;  // the Session is being destroyed
    } catch (const std::system_error& e) {
      refusal.set_error(fmt::format("node: start command task: {}", e.what()));
    }
  }
  (void)c.SendReply(refusal, nonce);
}

vumo::NodeCommandResponse Session::answerCommand(Handler& h, Link& link,
                                                 const vumo::NodeCommandRequest& req) {
  auto res = h.OnCommandRequest(commandScope_.first, link, req);
  if (res.ok()) return std::move(*res);
  vumo::NodeCommandResponse reply;
  reply.set_error(res.error().message());
  return reply;
}

void Session::onEdgeEvent(const vumo::EdgeNodeEvent& event) { deliverEvent(event); }

void Session::onDisconnected(Link& link, msgchannel::TcpClient& client) {
  if (link.noticed.exchange(true)) return;  // the notice is delivered once per link
  const msgchannel::DisconnectInfo info = client.DisconnectInfo();
  logger_->Info("disconnected from edge", {fieldIfSet("transport_close_reason", info.Reason),
                                           fieldIfSet("transport_close_error", info.Error)});
  std::string reason, nodeID, alias;
  {
    std::shared_lock lock(mu_);
    reason = closeReason_.empty() ? std::string(kCloseReasonTransportClosed) : closeReason_;
    nodeID = nodeID_;
    alias = alias_;
  }
  std::map<std::string, std::string> metadata;
  if (!info.Reason.empty()) metadata["transport_close_reason"] = info.Reason;
  if (!info.Error.empty()) metadata["transport_close_error"] = info.Error;
  deliverEvent(events::NewEdgeNodeEvent("node", "edge.disconnected", nodeID, alias, reason,
                                        metadata.empty() ? nullptr : &metadata));
  // Raised after the notice, so that an owner woken by it finds the notice delivered.
  link.down.Raise();
}

}  // namespace vumo::transport
