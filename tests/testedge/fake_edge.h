// FakeEdge: a small edge on loopback for tests and the development edge.
//
// It listens on 127.0.0.1 (a free port unless one is given), accepts any number of nodes
// over the real message channel, answers their registration, sends them runs, cancels,
// notices and commands, and collects the run events they send back.
//
//   auto edge = FakeEdge::Start({});                 // accepts every node
//   auto reg = transport::DialEdge(ctx, (*edge)->Addr(), "token", logger);
//   (*edge)->SendRun(run);                           // to the first node
//   (*edge)->WaitForEventType(run.run_id(), "complete", 5s);
//
// Nodes are numbered from 0 in the order they connected. Registration: attempts before
// `answer_from_attempt` get no reply (the node's request times out), the attempt
// `drop_at_attempt` closes the link instead of answering, and the others are answered
// with `reply` (or what `decide` returns). Heartbeats from a node are answered; the edge
// sends none of its own unless asked to.
//
// Threading: every operation is safe from any thread. Callbacks run on the channel tasks
// of the node's link with no lock held; they must not destroy the edge.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "msgchannel/disconnect.h"
#include "msgchannel/socket.h"
#include "msgchannel/tcp_client.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "vumo/runtime.pb.h"

namespace vumo::testedge {

struct Options {
  int port = 0;  // 0: any free port
  // The answer to a registration; by default accepted as node "node-1", alias "test-node",
  // with no configuration.
  vumo::RegisterResponse reply = DefaultReply();
  // When set, decides the answer per node and request instead of `reply`.
  std::function<vumo::RegisterResponse(size_t node, const vumo::RegisterRequest&)> decide;
  int answer_from_attempt = 1;     // earlier attempts get no reply; 0: never answer
  int drop_at_attempt = 0;         // this attempt closes the link instead; 0: never
  int heartbeat_interval_sec = 0;  // the edge's own heartbeats; 0: none
  int heartbeat_wait_sec = 0;
  // Sent to a node right behind an accepted registration answer, in the same burst, as an
  // edge does that dispatches work as soon as it accepts a node.
  std::vector<vumo::RunRequest> runs_with_registration;
  // Called for every run event as it arrives.
  std::function<void(size_t node, const vumo::RunEvent&)> on_run_event;

  static vumo::RegisterResponse DefaultReply();
};

// One registration request as the edge saw it.
struct RegisterAttempt {
  std::string token;
  Clock::time_point at;  // when it arrived
};

class FakeEdge {
 public:
  // Listens and starts accepting nodes.
  static Result<std::unique_ptr<FakeEdge>> Start(Options opts);
  // Stops accepting, closes every link and joins every task.
  ~FakeEdge();
  FakeEdge(const FakeEdge&) = delete;
  FakeEdge& operator=(const FakeEdge&) = delete;

  // "127.0.0.1:<port>", the node's edge address.
  std::string Addr() const;
  int Port() const;

  // Waits until `count` nodes have connected / have been answered with a registration.
  bool WaitForNodes(size_t count, Duration timeout) const;
  bool WaitForRegistered(size_t node, Duration timeout) const;
  std::vector<RegisterAttempt> RegisterAttempts(size_t node = 0) const;

  // Plain messages to a node; each waits until its frame is written ("not connected" when
  // the link is gone; "testedge: no node N" when that node never connected).
  Error SendRun(const vumo::RunRequest& req, size_t node = 0);
  Error SendCancel(const vumo::CancelRequest& req, size_t node = 0);
  Error SendNotice(const vumo::EdgeNodeEvent& event, size_t node = 0);
  Error Send(const google::protobuf::MessageLite& msg, size_t node = 0);
  // A command as a request, waiting up to `timeout` for the node's reply.
  Result<vumo::NodeCommandResponse> SendCommand(const vumo::NodeCommandRequest& req,
                                                Duration timeout, size_t node = 0);

  // The run events received so far for `run_id` (of any node), in arrival order.
  std::vector<vumo::RunEvent> Events(const std::string& run_id) const;
  // Waits until `done` holds for the events of `run_id`; false on timeout. `done` runs
  // with the edge's lock held and must not call the edge.
  bool WaitForEvents(const std::string& run_id,
                     const std::function<bool(const std::vector<vumo::RunEvent>&)>& done,
                     Duration timeout) const;
  // Waits until an event of `type` ("complete", "error", ...) arrived for `run_id`.
  bool WaitForEventType(const std::string& run_id, const std::string& type, Duration timeout) const;

  // Closes the link to a node, as an edge going away would.
  void DropLink(size_t node = 0);
  // Waits until the link to a node has closed, from either side.
  bool WaitForLinkClosed(size_t node, Duration timeout) const;
  // Why the link to a node ended ("remote_closed" when the node closed it).
  msgchannel::DisconnectInfo LinkDisconnectInfo(size_t node = 0) const;

 private:
  struct Link;
  FakeEdge(Options opts, std::unique_ptr<msgchannel::TcpListener> listener);
  void acceptLoop();
  void addLink(msgchannel::UniqueFd fd);
  Result<vumo::RegisterResponse> onRegister(Link& link, const vumo::RegisterRequest& req);
  void onRegisterRequest(Link& link, msgchannel::TcpClient& c, const vumo::RegisterRequest& req,
                         int32_t nonce);
  void onRunEvent(Link& link, const vumo::RunEvent& event);
  std::shared_ptr<Link> link(size_t node) const;
  // Runs `fn` on a task of the edge's own (closing a link cannot run on its own tasks).
  void spawn(std::function<void()> fn);

  const Options opts_;
  std::unique_ptr<msgchannel::TcpListener> listener_;
  Context acceptCtx_;
  CancelFunc stopAccepting_;

  mutable std::mutex mu_;  // guards the fields below
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<Link>> links_;
  std::map<std::string, std::vector<vumo::RunEvent>> events_;  // by run id
  std::vector<std::thread> helpers_;

  std::thread acceptor_;
};

}  // namespace vumo::testedge
