// The node's registered session with the edge.
//
// DialEdge connects to the edge, registers with the token and wraps the connection in a
// Session. The Session hands the edge's run, cancel and command messages to the node core
// through its Handler, hands edge notices to an event callback, and reports the loss of
// the connection as a local "edge.disconnected" notice. By itself it never reconnects;
// an owner that wants the link back calls Redial, which registers on a new connection.
//
// Requests that arrive while no handler is installed (between the registration answer
// and the owner's SetHandler, which may take seconds while adapters start) are held, in
// arrival order and up to kMaxHeldRequests, and handed to the handler once it is
// installed. Past the bound a run is answered with an "error" event; a cancel is dropped
// with a warning. Commands without a handler are answered "handler not ready".
//
// Threading. Every public operation is safe from any thread. The handler and the callback
// are called with no lock held:
//  - each run request on a thread of its own, owned by the Session (see ~Session);
//  - each command on a thread of its own, so that a slow command (a usage probe, a model
//    pull) never holds up heartbeats, cancels or notices; at most kMaxCommandTasks at once;
//  - each terminate of a conversation session on a thread of its own, as a command (it
//    may take seconds); at most kMaxTerminateTasks at once;
//  - cancels of runs and edge notices on the channel's receive task, in arrival order;
//  - held requests on the thread that installs the handler;
//  - the disconnect notice on whichever task closed the connection (the caller of Close,
//    or one of the channel's tasks when the link failed).
// The contexts given to runs and cancels are never cancelled: a run outlives the
// connection. The context of a command or a terminate ends only when the Session is
// destroyed.
//
// Close is a barrier: once it begins, sends answer "not connected" at once; the sends
// under way finish, the edge confirms it has delivered them, and only then does the
// socket close. So every send that reported success reaches the edge's handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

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

// Requests held while no handler is installed; a run past this is refused.
inline constexpr size_t kMaxHeldRequests = 64;
// Commands handled at once; a command past this is answered with an error at once.
inline constexpr size_t kMaxCommandTasks = 32;
// Conversation sessions being ended at once; a terminate past this is dropped with a
// warning.
inline constexpr size_t kMaxTerminateTasks = 32;

// How long Close waits for the edge to confirm that it has delivered what was sent
// before it (two heartbeat exchanges; milliseconds on a live link).
inline constexpr Duration kCloseSyncLimit = std::chrono::seconds(2);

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

// What the edge answered to one registration.
struct Registration {
  std::string node_id;
  std::string alias;
  std::optional<vumo::NodeConfigPayload> config;  // absent when the edge sent none
};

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

class Link;

class Session final : public Sender {
 public:
  // Closes the connection (as Close does, if nobody did), ends the commands' contexts,
  // then waits for the run-request and command tasks still running and joins the
  // channel's tasks. It therefore waits for executing runs: an owner that must not wait
  // for them ends its runs first, or ends the process without destroying the Session.
  // Must not run on a handler call or callback of this Session.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends `msg` on the current connection as a plain message and waits until its frame is
  // written. Returns the channel's error ("not connected" once the link is gone).
  Error Send(const google::protobuf::MessageLite& msg) override;
  // True while the current connection is open.
  bool IsAlive() const override;

  // Installs the node core and hands it the requests held so far, in arrival order, on
  // the calling thread (runs each still on a task of their own). The Session shares
  // ownership, so a handler stays alive as long as any call into it; replacing it affects
  // later messages only. Null removes it: requests are then held again.
  void SetHandler(std::shared_ptr<Handler> handler);
  // Whether a handler is installed and every held request has been handed to it.
  bool HandlerReady() const;
  // Installs the callback for edge notices and the disconnect notice; empty removes it.
  void SetEventHandler(EventHandler fn);

  // Records the close reason "local_shutdown" (unless a reason was recorded before) and
  // closes the connection (reason "local_close") behind a barrier: new sends fail "not
  // connected" at once, sends under way finish (at most kCloseSyncLimit), and the edge
  // confirms that it has delivered everything sent (at most kCloseSyncLimit more; a
  // warning when it has not). Returns the error of closing the socket, only from the call
  // that closed it. Does not wait for runs. After Close, Redial fails. Not from a channel
  // listener.
  Error Close();

  // Closes the current connection as a lost link (the notice says "transport_closed"), for
  // an owner that cannot serve what the edge registered it with. Redial still works.
  void DropLink();

  // Waits until the current connection has closed (true) or `ctx` ends (false).
  bool WaitLinkDown(const Context& ctx) const;
  // Dials the edge again at the address and with the token DialEdge was given, and
  // registers on a new connection, which replaces the current one (closed first if it is
  // still open). The handler is removed first, so requests on the new connection are held
  // until the owner installs one.
  // Errors as DialEdge's; "transport: session closed" after Close. The end of `ctx` or a
  // Close ends a Redial in progress at once.
  Result<Registration> Redial(const Context& ctx);

  std::string NodeID() const;
  std::string Alias() const;
  // Why the current connection ended; "unknown" while it is open.
  msgchannel::DisconnectInfo DisconnectInfo() const;
  // Run-request tasks whose handler call has not returned yet.
  size_t RunningRunTasks() const { return runs_.Running(); }
  // Command tasks that have not answered yet.
  size_t RunningCommandTasks() const { return commands_.Running(); }
  // Terminate tasks that have not returned yet.
  size_t RunningTerminateTasks() const { return terminates_.Running(); }

 private:
  friend Result<RegisterResult> DialEdge(const Context&, const std::string&, const std::string&,
                                         observability::LoggerPtr, const DialOptions&);
  // A run or cancel request held until a handler is installed.
  struct heldRequest {
    std::shared_ptr<Link> link;
    std::shared_ptr<const vumo::RunRequest> run;        // one of the two is set
    std::shared_ptr<const vumo::CancelRequest> cancel;  //
  };

  Session(std::string host, int port, std::string addr, std::string token,
          observability::LoggerPtr logger, DialOptions opts);

  // Dials, registers and adopts the new connection as the current one. With
  // `abortOnDone`, the end of `ctx` also ends a registration request in flight.
  Result<Registration> connect(const Context& ctx, bool abortOnDone);
  void installListeners(Link& link, msgchannel::TcpClient& c);
  // Makes `link` the current connection; false when the Session was closed meanwhile.
  bool adopt(std::shared_ptr<Link> link, const Registration& reg);

  void onRunRequest(Link& link, msgchannel::TcpClient& c,
                    std::shared_ptr<const vumo::RunRequest> req);
  void onCancel(Link& link, std::shared_ptr<const vumo::CancelRequest> req);
  void onCommandRequest(Link& link, msgchannel::TcpClient& c,
                        std::shared_ptr<const vumo::NodeCommandRequest> req, int32_t nonce);
  void onEdgeEvent(const vumo::EdgeNodeEvent& event);
  void onDisconnected(Link& link, msgchannel::TcpClient& client);

  // Holds the request when no handler is ready; false when the hold is full.
  enum class admit { kHandle, kHeld, kFull };
  admit holdOrHandle(heldRequest item, std::shared_ptr<Handler>* h);
  void startRun(std::shared_ptr<Link> link, std::shared_ptr<Handler> h,
                std::shared_ptr<const vumo::RunRequest> req);
  void callCancel(std::shared_ptr<Link> link, std::shared_ptr<Handler> h,
                  std::shared_ptr<const vumo::CancelRequest> req);
  void refuseRun(Link& link, msgchannel::TcpClient& c, const vumo::RunRequest& req);
  // The longest a registration can take: its pause, attempts and retry pauses.
  Duration registrationLimit() const;
  vumo::NodeCommandResponse answerCommand(Handler& h, Link& link,
                                          const vumo::NodeCommandRequest& req);

  std::shared_ptr<Handler> handler() const;
  std::shared_ptr<Link> currentLink() const;
  void deliverEvent(const vumo::EdgeNodeEvent& event) const;

  const std::string host_;
  const int port_;
  const std::string addr_;
  const std::string token_;
  observability::LoggerPtr logger_;
  const DialOptions opts_;
  // The commands' context and its end, called by the destructor.
  const std::pair<Context, CancelFunc> commandScope_ = Context::WithCancel(Context::Background());

  // Guards every field below up to runs_.
  mutable std::shared_mutex mu_;
  std::shared_ptr<Handler> handler_;
  EventHandler eventHandler_;
  std::string closeReason_;  // the first close reason recorded locally
  std::string nodeID_;
  std::string alias_;
  std::shared_ptr<Link> link_;                      // the current connection
  std::shared_ptr<msgchannel::TcpClient> dialing_;  // registering, not yet adopted
  std::vector<std::shared_ptr<Link>> links_;        // every connection adopted, for ~Session
  std::deque<heldRequest> held_;
  bool draining_ = false;  // SetHandler is handing held requests over

  // Destroyed before the links (see ~Session): their tasks use the links and the handler.
  runTasks runs_;
  runTasks commands_;
  runTasks terminates_;
};

// Whether `session` exists and its connection is open.
inline bool IsAlive(const Session* session) { return session && session->IsAlive(); }

}  // namespace vumo::transport
