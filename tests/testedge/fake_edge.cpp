#include "tests/testedge/fake_edge.h"

#include <utility>

#include "msgchannel/communicator.h"

namespace vumo::testedge {

struct FakeEdge::Link {
  size_t index = 0;
  // Guarded by the edge's mu_.
  std::vector<RegisterAttempt> attempts;
  bool registered = false;
  bool closed = false;
  // The link's client: `conn` is set before the link is published, which happens before
  // the client reads anything (a node's registration may be answered at once, and the
  // node may then be sent a run). `client` owns it once NewTcpClient has returned, on the
  // acceptor thread; only the edge's destructor uses it, after joining that thread.
  msgchannel::TcpClient* conn = nullptr;
  std::unique_ptr<msgchannel::TcpClient> client;
};

namespace {

// What a node sends the edge: its registration, its run events and its command replies.
msgchannel::ParserMap edgeParserMap() {
  return msgchannel::ParserMapOf<vumo::RegisterRequest, vumo::RunEvent,
                                 vumo::NodeCommandResponse>();
}

}  // namespace

vumo::RegisterResponse Options::DefaultReply() {
  vumo::RegisterResponse r;
  r.set_accepted(true);
  r.set_node_id("node-1");
  r.set_alias("test-node");
  return r;
}

Result<std::unique_ptr<FakeEdge>> FakeEdge::Start(Options opts) {
  auto listener = msgchannel::TcpListener::Listen("127.0.0.1", opts.port);
  if (!listener.ok()) return Wrap(listener.error(), "testedge: listen");
  std::unique_ptr<FakeEdge> edge(new FakeEdge(std::move(opts), std::move(*listener)));
  edge->acceptor_ = std::thread([e = edge.get()] { e->acceptLoop(); });
  return edge;
}

FakeEdge::FakeEdge(Options opts, std::unique_ptr<msgchannel::TcpListener> listener)
    : opts_(std::move(opts)), listener_(std::move(listener)), acceptCtx_(Context::Background()) {
  std::tie(acceptCtx_, stopAccepting_) = Context::WithCancel(Context::Background());
}

FakeEdge::~FakeEdge() {
  stopAccepting_();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard lock(mu_);
    links = links_;
  }
  // Closing waits for each link's receive task, so no listener spawns helpers afterwards.
  for (auto& l : links) (void)l->client->Close();
  std::vector<std::thread> helpers;
  {
    std::lock_guard lock(mu_);
    helpers.swap(helpers_);
    links_.clear();
  }
  for (auto& t : helpers) t.join();
  links.clear();  // joins each client's tasks, with no lock held: their listeners take mu_
}

std::string FakeEdge::Addr() const { return listener_->Addr(); }
int FakeEdge::Port() const { return listener_->Port(); }

void FakeEdge::acceptLoop() {
  while (!acceptCtx_.Done()) {
    auto fd = listener_->Accept(acceptCtx_);
    if (!fd.ok()) {
      // A failed accept (out of descriptors, an aborted connection) is retried shortly.
      (void)SleepContext(acceptCtx_, std::chrono::milliseconds(10));
      continue;
    }
    addLink(std::move(*fd));
  }
}

void FakeEdge::addLink(msgchannel::UniqueFd fd) {
  auto link = std::make_shared<Link>();
  Link* l = link.get();  // links live until the edge is destroyed
  // The listeners are in place, and the link is published, before anything is read: a
  // node registers as soon as it has connected.
  auto client = msgchannel::NewTcpClient(
      std::move(fd), opts_.heartbeat_interval_sec, opts_.heartbeat_wait_sec, edgeParserMap(),
      [this, l, &link](msgchannel::TcpClient& c) {
        c.AddRequestListener(msgchannel::MessageTypeName<vumo::RegisterRequest>(),
                             [this, l, &c](const msgchannel::MessagePtr& m, int32_t nonce) {
                               auto req = std::dynamic_pointer_cast<const vumo::RegisterRequest>(m);
                               if (req) onRegisterRequest(*l, c, *req, nonce);
                             });
        msgchannel::AddListenerTyped<vumo::RunEvent>(
            c, [this, l](const vumo::RunEvent& event) { onRunEvent(*l, event); });
        c.AddDisconnectListener([this, l](msgchannel::TcpClient&) {
          std::lock_guard lock(mu_);
          l->closed = true;
          changed_.notify_all();
        });
        std::lock_guard lock(mu_);
        l->conn = &c;
        l->index = links_.size();  // only the acceptor appends
        links_.push_back(link);
        changed_.notify_all();
      });
  link->client = std::move(client);
}

Result<vumo::RegisterResponse> FakeEdge::onRegister(Link& link, const vumo::RegisterRequest& req) {
  int attempt;
  {
    std::lock_guard lock(mu_);
    link.attempts.push_back({req.token(), Clock::now()});
    attempt = static_cast<int>(link.attempts.size());
    changed_.notify_all();
  }
  if (attempt == opts_.drop_at_attempt) {
    // A link's close waits for its receive task, on which this runs.
    spawn([c = link.conn] { (void)c->Close(); });
    return Error::New("testedge: link dropped");
  }
  if (opts_.answer_from_attempt <= 0 || attempt < opts_.answer_from_attempt) {
    return Error::New("testedge: attempt not answered");  // no reply is sent
  }
  vumo::RegisterResponse reply = opts_.decide ? opts_.decide(link.index, req) : opts_.reply;
  std::lock_guard lock(mu_);
  link.registered = true;
  changed_.notify_all();
  return reply;
}

void FakeEdge::onRegisterRequest(Link& link, msgchannel::TcpClient& c,
                                 const vumo::RegisterRequest& req, int32_t nonce) {
  auto reply = onRegister(link, req);
  if (!reply.ok()) return;  // no answer: the node's request times out
  (void)c.SendReply(*reply, nonce);
  if (!reply->accepted()) return;
  for (const auto& run : opts_.runs_with_registration) (void)c.Send(run);
}

void FakeEdge::onRunEvent(Link& link, const vumo::RunEvent& event) {
  {
    std::lock_guard lock(mu_);
    events_[event.run_id()].push_back(event);
    changed_.notify_all();
  }
  if (opts_.on_run_event) opts_.on_run_event(link.index, event);
}

void FakeEdge::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  helpers_.emplace_back(std::move(fn));
}

std::shared_ptr<FakeEdge::Link> FakeEdge::link(size_t node) const {
  std::lock_guard lock(mu_);
  return node < links_.size() ? links_[node] : nullptr;
}

bool FakeEdge::WaitForNodes(size_t count, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return links_.size() >= count; });
}

bool FakeEdge::WaitForRegistered(size_t node, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return node < links_.size() && links_[node]->registered; });
}

std::vector<RegisterAttempt> FakeEdge::RegisterAttempts(size_t node) const {
  std::lock_guard lock(mu_);
  return node < links_.size() ? links_[node]->attempts : std::vector<RegisterAttempt>{};
}

Error FakeEdge::SendRun(const vumo::RunRequest& req, size_t node) { return Send(req, node); }
Error FakeEdge::SendCancel(const vumo::CancelRequest& req, size_t node) { return Send(req, node); }
Error FakeEdge::SendNotice(const vumo::EdgeNodeEvent& event, size_t node) {
  return Send(event, node);
}

Error FakeEdge::Send(const google::protobuf::MessageLite& msg, size_t node) {
  auto l = link(node);
  if (!l) return Errorf("testedge: no node {}", node);
  return l->conn->Send(msg);
}

Result<vumo::NodeCommandResponse> FakeEdge::SendCommand(const vumo::NodeCommandRequest& req,
                                                        Duration timeout, size_t node) {
  auto l = link(node);
  if (!l) return Errorf("testedge: no node {}", node);
  auto reply = msgchannel::SendRequestTyped<vumo::NodeCommandRequest, vumo::NodeCommandResponse>(
      *l->conn, req, timeout);
  if (!reply.ok()) return reply.error();
  return vumo::NodeCommandResponse(**reply);
}

std::vector<vumo::RunEvent> FakeEdge::Events(const std::string& run_id) const {
  std::lock_guard lock(mu_);
  auto it = events_.find(run_id);
  return it == events_.end() ? std::vector<vumo::RunEvent>{} : it->second;
}

bool FakeEdge::WaitForEvents(const std::string& run_id,
                             const std::function<bool(const std::vector<vumo::RunEvent>&)>& done,
                             Duration timeout) const {
  static const std::vector<vumo::RunEvent> kNone;
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = events_.find(run_id);
    return done(it == events_.end() ? kNone : it->second);
  });
}

bool FakeEdge::WaitForEventType(const std::string& run_id, const std::string& type,
                                Duration timeout) const {
  return WaitForEvents(
      run_id,
      [&](const std::vector<vumo::RunEvent>& events) {
        for (const auto& e : events) {
          if (e.type() == type) return true;
        }
        return false;
      },
      timeout);
}

void FakeEdge::DropLink(size_t node) {
  if (auto l = link(node)) (void)l->conn->Close();
}

bool FakeEdge::WaitForLinkClosed(size_t node, Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout,
                           [&] { return node < links_.size() && links_[node]->closed; });
}

msgchannel::DisconnectInfo FakeEdge::LinkDisconnectInfo(size_t node) const {
  auto l = link(node);
  if (!l) return {std::string(msgchannel::reason::kUnknown), ""};
  return l->conn->DisconnectInfo();
}

}  // namespace vumo::testedge
