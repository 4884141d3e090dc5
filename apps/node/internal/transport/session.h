// The node's registered session with the edge.
//
// DialEdge connects to the edge, registers with the token and wraps the connection in a
// Session. The Session hands the edge's run, cancel and command messages to the node core
// through its Handler, hands edge notices to an event callback, and reports the loss of
// the connection as a local "edge.disconnected" notice. It never reconnects: once the link
// is gone, Send fails with "not connected" until the node stops.
//
// Threading. Every public operation is safe from any thread. The handler and the callback
// are called with no lock held:
//  - each run request on a thread of its own, owned by the Session (see ~Session);
//  - cancels, commands and edge notices on the channel's receive task, in arrival order,
//    so a slow command holds up those behind it but never a run request;
//  - the disconnect notice on whichever task closed the connection (the caller of Close,
//    or one of the channel's tasks when the link failed).
// The contexts given to the handler are never cancelled: a run outlives the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "apps/node/internal/transport/handler.h"
#include "apps/node/internal/transport/run_tasks.h"
#include "msgchannel/communicator.h"
#include "msgchannel/disconnect.h"
#include "msgchannel/tcp_client.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/observability/logger.h"
#include "vumo/runtime.pb.h"

namespace vumo::transport {

// The pauses and limits of dialing and registering. The defaults are the node's; tests
// shorten them to reach the slow paths quickly.
struct DialOptions {
  Duration register_delay = std::chrono::milliseconds(100);  // after connecting
  Duration register_retry_pause = std::chrono::milliseconds(250);
  Duration register_timeout = std::chrono::seconds(10);  // per attempt, from the write
  int heartbeat_interval_sec = 30;
  int heartbeat_wait_sec = 45;
};

// How many times the registration request is sent before giving up.
inline constexpr int kRegisterAttempts = 3;

// Close reasons of the "edge.disconnected" notice.
inline constexpr std::string_view kCloseReasonLocalShutdown = "local_shutdown";
inline constexpr std::string_view kCloseReasonTransportClosed = "transport_closed";

// Receives edge notices and the local disconnect notice.
using EventHandler = std::function<void(const vumo::EdgeNodeEvent&)>;

// The decoders of the node's channel: exactly the five message types the edge sends it
// ("vumo.RunRequest", "vumo.EdgeNodeEvent", "vumo.CancelRequest",
// "vumo.NodeCommandRequest", "vumo.RegisterResponse"). Other types are dropped.
msgchannel::ParserMap nodeParserMap();

class Session;

struct RegisterResult {
  std::unique_ptr<Session> session;
  std::string node_id;
  std::string alias;
  std::optional<vumo::NodeConfigPayload> config;  // absent when the edge sent none
};

// Connects to `addr` ("host:port", an IPv6 host in brackets), registers with `token` and
// returns the Session with the edge's node id, alias and configuration. Errors:
// "transport: invalid addr %q: ...", "transport: invalid port %q: ...",
// "transport: dial edge <addr>: ...", "transport: register: ...",
// "transport: register rejected: <reason>". Nothing stays open on failure. `ctx` bounds
// the dial and the pauses; a null logger logs nothing. The token is never logged.
Result<RegisterResult> DialEdge(const Context& ctx, const std::string& addr,
                                const std::string& token, observability::LoggerPtr logger,
                                const DialOptions& opts = {});

class Session final : public Sender {
 public:
  // Closes the connection (as Close does, if nobody did), then waits for the run-request
  // tasks still running and joins the channel's tasks. It therefore waits for executing
  // runs: an owner that must not wait for them ends its runs first, or ends the process
  // without destroying the Session. Must not run on a handler call or callback of this
  // Session.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends `msg` as a plain message and waits until its frame is written. Returns the
  // channel's error ("not connected" once the link is gone).
  Error Send(const google::protobuf::Message& msg) override;
  // True while the connection is open.
  bool IsAlive() const override;

  // Installs the node core. The Session shares ownership, so a handler stays alive as
  // long as any call into it; replacing it affects later messages only. Null removes it:
  // run and cancel requests are then dropped and commands answered "handler not ready".
  void SetHandler(std::shared_ptr<Handler> handler);
  // Installs the callback for edge notices and the disconnect notice; empty removes it.
  void SetEventHandler(EventHandler fn);

  // Records the close reason "local_shutdown" (unless a reason was recorded before) and
  // closes the connection (reason "local_close"). Returns the error of closing the socket,
  // only from the call that closed it. Does not wait for runs.
  Error Close();

  const std::string& NodeID() const { return nodeID_; }
  const std::string& Alias() const { return alias_; }
  // Why the connection ended; "unknown" while it is open.
  msgchannel::DisconnectInfo DisconnectInfo() const;
  // Run-request tasks whose handler call has not returned yet.
  size_t RunningRunTasks() const { return runs_.Running(); }

 private:
  friend Result<RegisterResult> DialEdge(const Context&, const std::string&, const std::string&,
                                         observability::LoggerPtr, const DialOptions&);
  Session(std::unique_ptr<msgchannel::TcpClient> client, observability::LoggerPtr logger,
          std::string nodeID, std::string alias);

  void installListeners();
  void onRunRequest(std::shared_ptr<const vumo::RunRequest> req);
  void onCancel(const vumo::CancelRequest& req);
  vumo::NodeCommandResponse onCommandRequest(const vumo::NodeCommandRequest& req);
  void onEdgeEvent(const vumo::EdgeNodeEvent& event);
  void onDisconnected(msgchannel::TcpClient& client);
  std::shared_ptr<Handler> handler() const;
  void deliverEvent(const vumo::EdgeNodeEvent& event) const;

  // The channel's tasks and the run tasks use the fields below: the destructor joins the
  // run tasks and destroys the client (joining its tasks) before any field goes.
  std::unique_ptr<msgchannel::TcpClient> client_;
  observability::LoggerPtr logger_;
  const std::string nodeID_;
  const std::string alias_;

  mutable std::shared_mutex mu_;  // guards handler_, eventHandler_ and closeReason_
  std::shared_ptr<Handler> handler_;
  EventHandler eventHandler_;
  std::string closeReason_;  // the first close reason recorded locally
  std::atomic<bool> disconnectNoticed_{false};

  runTasks runs_;
};

// Whether `session` exists and its connection is open.
inline bool IsAlive(const Session* session) { return session && session->IsAlive(); }

}  // namespace vumo::transport
