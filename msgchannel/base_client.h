// BaseClient: the client core shared by concrete channel clients (the TCP client is the
// one there is). It is the communicator plus the keep-alive, the once-only close with its
// recorded reason, and the disconnect listeners.
//
// Keep-alive: after a full interval without receiving anything the client sends a
// HeartBeat; if nothing at all arrives within the wait after it, the peer is declared dead
// ("heartbeat_timeout"). Any received frame postpones the next heartbeat by a full
// interval; a received HeartBeat is answered with one unless it answers ours.
//
// Syncing: SyncWithPeer sends a HeartBeat and waits for the peer's answer. The peer
// answers on its receive task, which delivers messages one at a time in arrival order, so
// the answer proves that every message sent before the HeartBeat has been handed to the
// peer's listeners. A graceful close wants that proof: this channel delivers what it has
// received when its peer ends the stream in order, but a peer of another make may shut its
// channel down without delivering what it has received and not yet handed on.
//
// Closing gracefully, so that every send that reported success reaches the peer's
// listeners: CloseSends (new sends answer "not connected", those under way finish),
// SyncWithPeer, Close. The peer's end of stream between frames closes as Close does
// (messages received are delivered); a broken stream (a reset, a read error, a bad frame)
// drops what was not delivered yet.
//
// Closing runs once, whoever starts it (Close, the read task, a failed write, a decoding
// failure, the heartbeat): record the reason (the first one wins), stop the heartbeat,
// close the connection, shut the communicator down, tell the disconnect listeners. A
// caller arriving while the sequence runs waits for it to finish, except on the channel's
// own write and receive tasks (which the sequence itself may be waiting for) and on the
// task running it (a disconnect listener that closes again): those return at once.
//
// Threading: safe for concurrent use. Disconnect listeners run on the task that performed
// the close, with no lock held. The client must not be destroyed from one of its own
// tasks (a listener or a disconnect listener).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "msgchannel/communicator.h"
#include "msgchannel/disconnect.h"
#include "msgchannel/heartbeat_timer.h"

namespace vumo::msgchannel {

class BaseClient : public Communicator, public Transport {
 public:
  ~BaseClient() override;

  // Closes gracefully with reason "local_close": messages already received are still
  // delivered. Returns the error of closing the connection, only from the call that
  // actually closed it. Must not be called from a message listener of this client.
  Error Close() override;

  // Returns once the peer has delivered to its listeners every message this client wrote
  // before the call: two HeartBeat exchanges (a probe of the peer's own keep-alive that
  // crosses the first is indistinguishable from its answer; the peer sends at most one
  // per interval of silence). Fails with "no heartbeat response within <limit>" when the
  // answers take longer than `limit` in all, and with "not connected" when the connection
  // is or becomes closed. Must not be called from a message listener of this client (the
  // answer arrives on the receive task).
  Error SyncWithPeer(Duration limit);

  // The recorded reason and error; "unknown" with no error while the connection is open.
  msgchannel::DisconnectInfo DisconnectInfo() const;
  // Forgets every disconnect listener added so far.
  void RemoveDisconnectListeners();

 protected:
  BaseClient(Duration heartbeatInterval, Duration heartbeatWait);

  // Starts the channel on a fully built client: the communicator with this client as
  // transport, the error handlers and the HeartBeat listener. The concrete client then
  // starts its reader and calls SendHeartBeat.
  void StartChannel(const ParserMap& parserMap);
  // Closes on a failure with `reason` and `cause`, dropping the received messages not yet
  // delivered: after a broken stream nothing it brought can be trusted to be whole.
  Error CloseWithInfo(std::string_view reason, const Error& cause);
  // Closes because the peer ended its stream between frames ("remote_closed", "EOF"),
  // delivering every message received before, as a local Close does.
  Error CloseAtPeerEnd();
  // Arms the idle timer: called at start and after every accepted non-empty frame.
  void SendHeartBeat();
  // Appends a listener called once on disconnect.
  void AddDisconnectListenerFn(std::function<void()> fn);
  // Closes the underlying connection.
  virtual Error DoClose() = 0;
  // Closes, stops the heartbeat task and joins the channel's tasks. Concrete clients call
  // it from their destructor, before their connection goes away.
  void StopClient();
  // Whether the calling thread is one of this client's tasks.
  bool OnClientTask() const;

 private:
  enum class CloseState { kOpen, kRunning, kDone };

  template <typename Body>
  Error runCloseOnce(Body body);
  // The once-only close: with `deliverReceived` the communicator still delivers what it
  // has received; otherwise it drops it.
  Error closeSequence(bool deliverReceived);
  void setDisconnectInfo(std::string_view reason, const Error& cause);
  void notifyDisconnected();
  void onIdleExpiry();
  void onWaitExpiry();
  void onHeartBeat();
  void stopHeartbeat();
  Error syncRound(Duration limit, Clock::time_point deadline);
  void armLocked(Duration d, void (BaseClient::*expiry)());

  const Duration heartbeatInterval_;
  const Duration heartbeatWait_;

  std::mutex hbMu_;                    // guards the fields below up to hbTimer_'s arming
  std::condition_variable hbChanged_;  // an answer came, or the keep-alive stopped
  bool waitingHBResponse_ = false;
  bool hbStopped_ = false;
  uint64_t hbAnswers_ = 0;  // HeartBeats taken as the answer to ours
  int syncsWaiting_ = 0;    // SyncWithPeer rounds whose HeartBeat is unanswered
  std::unique_ptr<HeartbeatTimer> hbTimer_;
  void (BaseClient::*armedExpiry_)() = nullptr;  // the callback of the latest arming
  std::atomic<std::thread::id> timerTaskId_{};

  mutable std::mutex disconnectMu_;  // guards disconnectListeners_ and disconnectInfo_
  std::vector<std::function<void()>> disconnectListeners_;
  msgchannel::DisconnectInfo disconnectInfo_;

  std::mutex closeMu_;  // the once-only close guard
  std::condition_variable closeCv_;
  CloseState closeState_ = CloseState::kOpen;
  std::thread::id closer_;
};

}  // namespace vumo::msgchannel
