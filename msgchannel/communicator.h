// Communicator: the transport-independent core of the message channel.
//
// It wraps outgoing messages in PacketBase envelopes with fresh nonces and writes them in
// order; it matches replies to outstanding requests by nonce; and it routes every other
// received message by type name, on one receive task and in arrival order, to the plain
// listeners of that type or to its one request listener, whose answer goes back as a
// reply. Both queues hold 64 entries, so a slow peer or listener holds senders and the
// reader back instead of growing memory. The read task hands over the messages of one read
// together (StageReceivedFrame, FlushReceivedFrames) and the receive task takes all that
// is queued at once: a burst costs one wake-up, not one per frame.
//
// Writing. Every send is synchronous: it returns once its packet has been written or the
// write failed. A send that finds the write queue empty and no write in progress writes
// on its own task (no hand-over to the write task and back); otherwise it queues its
// packet and the write task writes it. One "write turn" lock and a count of queued
// packets keep the order: a packet is written directly only when nothing entered the queue
// before it. The write-error handler always runs on the write task, in the running phase
// only; a direct write's failure is handed to the write task for that.
//
// Threading: every public operation is safe from any thread. Listeners run on the receive
// task, one at a time, with no lock held; replies are matched on the task that feeds
// frames in (the TCP client's read task), so a request's answer arrives even while the
// receive task is busy. Close and ForceShutdown wait for the receive task to end; called
// from a listener they do not wait (the receive task ends once the listener returns).
//
// Closing from the write task. A failed write calls the write-error handler on the write
// task, and the TCP client's handler shuts the channel down, which waits for the receive
// task. A listener may at that moment be blocked in a send whose packet sits in the write
// queue, and only the write task can complete it. So when the shutdown runs on the write
// task, the write task keeps serving the write queue while it waits (it runs its closing
// phase inside the wait): the blocked send completes, the listener returns, the receive
// task ends, and the shutdown returns to the write task. Nothing on the closing path waits
// for the write task, and a send blocked in a direct write is ended by the connection's
// close, which comes before the wait.
#pragma once

#include <fmt/format.h>
#include <google/protobuf/message_lite.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "msgchannel/inbound_gateway.h"
#include "msgchannel/inbound_queue.h"
#include "msgchannel/packet.h"
#include "msgchannel/type_name.h"
#include "packages/base/bounded_queue.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/signal.h"

namespace vumo::msgchannel {

using Message = google::protobuf::MessageLite;
using MessagePtr = std::shared_ptr<const Message>;
// Decodes the data of an envelope into a new message of one type.
using Decoder = std::function<Result<std::shared_ptr<Message>>(std::string_view data)>;
// Decoders by fully qualified type name.
using ParserMap = std::unordered_map<std::string, Decoder>;
using Listener = std::function<void(const MessagePtr& message)>;
using RequestListener = std::function<void(const MessagePtr& message, int32_t requestNonce)>;
using ErrorHandler = std::function<void(const Error& err)>;

// "not connected": every operation that finds the channel shut down returns this value.
const Error& ErrNotConnected();

// Where the communicator's write task puts packets.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Error WritePacket(const PacketBase& packet) = 0;
  virtual Error Close() = 0;
};

class Communicator {
 public:
  Communicator() = default;
  // Shuts down (discarding queued messages) and joins the tasks.
  virtual ~Communicator();
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;

  // Starts the write and receive tasks and marks the channel alive. `transport` must
  // outlive the tasks. A decoder for "HeartBeat" is always added. Once only.
  void Initialize(Transport* transport, const ParserMap& parserMap);
  bool IsAlive() const { return isAlive_.load(); }

  // Called on the write task after a failed write while the channel is running.
  void SetWriteErrorHandler(ErrorHandler fn);
  // Called when the inbound gateway fails to decode a frame.
  void SetFrameErrorHandler(ErrorHandler fn);

  // Sends `m` as a new packet and waits until the write task has written it.
  Error Send(const Message& m);
  // Queues a ready envelope and waits until it has been written.
  Error QueuePacket(PacketBase base);
  // Sends `req` and waits for the reply of resType's type. The time limit (30 s when 0 or
  // less) runs from the moment the request has been written.
  Result<std::shared_ptr<Message>> SendRequest(const Message& req, const Message& resType,
                                               Duration timeout);
  // Sends `res` as the reply to the request with nonce `requestNonce`, unless the receive
  // task has ended; waits for the write. The reply path of request listeners.
  Error SendReply(const Message& res, int32_t requestNonce);

  // Adds a plain listener of a type. Throws std::logic_error when the type has a request
  // listener.
  void AddListener(const std::string& typeName, Listener fn);
  void RemoveListeners(const std::string& typeName);
  // Sets the one request listener of a type. Throws std::logic_error when the type already
  // has a plain or a request listener.
  void AddRequestListener(const std::string& typeName, RequestListener fn);

  // A received frame (one PacketBase encoding). Returns the decoding error, if any.
  Error OnReceivedFrame(std::string_view raw);
  // The read task's form of OnReceivedFrame: a message for the receive task is held back
  // until FlushReceivedFrames (or until a queue's worth is held), so that the frames of one
  // read reach the receive task together. Replies are matched at once. Read task only.
  Error StageReceivedFrame(std::string_view raw);
  // Hands the staged messages to the receive task, waiting for room. Called by the read
  // task before each read that may block, so nothing stays staged while it waits.
  void FlushReceivedFrames();
  // A decoded envelope: replies are matched at once, other messages queued for delivery
  // (waiting for room unless the channel shuts down).
  void OnReceivedData(std::string typeName, std::string data, int32_t incomingNonce,
                      int32_t responseNonce);
  // Queues a decoded message for the receive task, without the reply check.
  void EnqueueInbound(std::string typeName, std::string data, int32_t incomingNonce,
                      int32_t responseNonce);

  // Decodes frames on `workers` tasks (the number of processors when 0 or less), releasing
  // them in arrival order; queues of `queueSize` (64 when 0 or less).
  void EnableInboundGateway(int workers, int queueSize);
  void AttachInboundGateway(std::shared_ptr<InboundGateway> gateway);

  // Graceful shutdown: messages already received are still delivered; waiting requests
  // end with "not connected". Always returns no error.
  virtual Error Close();
  // Shutdown without delivering queued received messages.
  void ForceShutdown();

  // The barrier of a graceful close: from now on Send, QueuePacket, SendRequest and
  // SendReply answer "not connected" at once, and this waits until the sends already under
  // way have finished (written or failed), at most `limit`. The channel's own keep-alive
  // still goes out, so a sync with the peer can follow; then the owner closes. Fails with
  // "sends still under way after <limit>" and refuses new sends all the same. Not from a
  // listener that is itself sending.
  Error CloseSends(Duration limit);

  // Sets the last issued nonce, so that tests can reach the wrap-around.
  void SetNonceForTest(int32_t last) { nonce_.store(last); }

 protected:
  // Shuts down if needed and joins every task. Owners whose transport is destroyed before
  // this base call it first in their destructor. Must not run on a channel task.
  void StopAndJoin();
  // Whether the calling thread is the write task or the receive task, which the closing
  // path must never wait for.
  bool OnChannelTask() const;
  // Sends a message of the channel's own (a keep-alive HeartBeat): as Send, but through
  // the barrier of CloseSends.
  Error SendOwn(const Message& m);
  // Called by an owner about to close its transport under the channel: from now on a
  // write that fails ends with "not connected", not with the closed socket's error, and
  // IsAlive is false.
  void BeginClosing();

 private:
  struct QueuedPacket {
    PacketBase base;
    std::shared_ptr<BoundedQueue<Error>> done;  // the write's result, posted once
    Error report;  // without `done`: a failed direct write, for the write-error handler
  };
  struct Reply {
    std::shared_ptr<Message> message;
    Error err;
  };
  struct PendingRequest {
    std::string expectedTypeName;
    BoundedQueue<Reply> reply{1};  // posted at most once: the entry is removed first
  };
  struct InboundItem {
    std::string typeName;
    std::string data;
    int32_t incomingNonce = 0;
    int32_t responseNonce = 0;
  };

  int32_t nextNonce();
  Error sendMessage(const Message& m);
  // Counts a send under way; false (and nothing counted) once CloseSends has begun.
  bool enterSend();
  void leaveSend();
  // Holds a send under way for one scope.
  struct sendTicket;
  // Writes `base` on this task when nothing is queued before it, or queues it (moving it
  // away) for the write task; waits for the write either way.
  Error writeOrQueue(PacketBase& base);
  void writeLoop();
  void serveWritesUntilReceiveEnd();
  void writeOne(QueuedPacket& p);
  void reportWriteError(const Error& err);
  // A failed write's error as its sender sees it: "not connected" once the channel is
  // closing, since the failure is then the close and not the peer.
  Error writeFailure(const Error& err) const;
  void receiveLoop();
  void dispatchInbound(const InboundItem& item);
  // Decodes a frame: a reply is matched at once; any other message goes to `sink`.
  template <typename Sink>
  Error acceptFrame(std::string_view raw, Sink sink);
  void handleResponse(const std::string& typeName, std::string_view data, int32_t responseNonce);
  Result<std::shared_ptr<Message>> parse(const std::string& typeName, std::string_view data);
  std::shared_ptr<PendingRequest> removePending(int32_t nonce);
  void cancelPendingRequests();
  void shutdown();
  void closeGateway();
  void awaitReceiveEnd();
  void onFrameError(const Error& err);
  // Fills the envelope's type name and data from `m`.
  static Error encodeInto(const Message& m, PacketBase& base);

  // Guards gateway_, handlers_, reqHandlers_, pendingRequests_ and the two handlers.
  mutable std::shared_mutex mu_;
  std::atomic<int32_t> nonce_{0};
  std::atomic<int64_t> frameSeq_{0};
  std::atomic<bool> isAlive_{false};
  std::atomic<bool> drainOnClose_{true};
  std::atomic<bool> closing_{false};  // BeginClosing or shutdown has run
  // The sends under way, plus kSendsClosed once CloseSends has begun. A counter rather
  // than a lock: every send passes it, and only the barrier ever waits on it.
  static constexpr uint64_t kSendsClosed = uint64_t{1} << 62;
  std::atomic<uint64_t> sendGate_{0};
  std::mutex sendGateMu_;              // taken only to wake the barrier's wait
  std::condition_variable sendsIdle_;  // the last send under way after the barrier ended
  std::shared_ptr<InboundGateway> gateway_;
  std::vector<std::shared_ptr<InboundGateway>> retiredGateways_;  // closed; freed at the end
  ParserMap parserMap_;  // fixed by Initialize, read without the lock afterwards
  // Listener lists are replaced, never modified, so a delivery holds its own snapshot.
  std::unordered_map<std::string, std::shared_ptr<const std::vector<Listener>>> handlers_;
  std::unordered_map<std::string, std::shared_ptr<const RequestListener>> reqHandlers_;
  std::unordered_map<int32_t, std::shared_ptr<PendingRequest>> pendingRequests_;
  BoundedQueue<QueuedPacket> writeQueue_{64};
  std::mutex writeTurn_;              // held while a packet is being written
  std::atomic<int> queuedWrites_{0};  // entries in writeQueue_ not yet written
  static constexpr size_t kInboundCapacity = 64;
  InboundQueue<InboundItem> inboundQueue_{kInboundCapacity};
  std::vector<InboundItem> staged_;  // the read task's messages not yet handed over
  Signal closed_;
  Signal receiveDone_;
  Transport* transport_ = nullptr;
  ErrorHandler writeErrHandler_;
  ErrorHandler frameErrHandler_;
  bool initialized_ = false;
  std::thread writeTask_;
  std::thread receiveTask_;
  std::atomic<std::thread::id> writeTaskId_{};
  std::atomic<std::thread::id> receiveTaskId_{};
};

// The error of a decoder that could not decode `typeName`.
Error DecodeError(const std::string& typeName);

// A new, empty T. T must be a generated protobuf message type.
template <typename T>
std::shared_ptr<T> NewMessageOf() {
  static_assert(std::is_base_of_v<Message, T>,
                "protobuf type parameter must be a pointer message type");
  return std::make_shared<T>();
}

// The decoder of a generated message type, for a ParserMap.
template <typename T>
Decoder ParserFor() {
  return [](std::string_view data) -> Result<std::shared_ptr<Message>> {
    auto m = NewMessageOf<T>();
    if (!m->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
      return DecodeError(MessageTypeName<T>());
    }
    return std::shared_ptr<Message>(std::move(m));
  };
}

// A ParserMap for the given generated message types.
template <typename... T>
ParserMap ParserMapOf() {
  ParserMap m;
  ((m[MessageTypeName<T>()] = ParserFor<T>()), ...);
  return m;
}

// Adds a listener of T's messages. `fn` takes std::shared_ptr<const T> or const T&; every
// listener of the type receives the same decoded object.
template <typename T, typename F>
void AddListenerTyped(Communicator& c, F fn) {
  const std::string& name = MessageTypeName<T>();
  c.AddListener(name, [fn = std::move(fn), name](const MessagePtr& m) {
    auto typed = std::dynamic_pointer_cast<const T>(m);
    if (!typed) {
      throw std::logic_error(
          fmt::format("received {} for listener {}", m ? TypeNameOf(*m) : "<nil>", name));
    }
    if constexpr (std::is_invocable_v<F&, std::shared_ptr<const T>>) {
      fn(std::move(typed));
    } else {
      fn(*typed);
    }
  });
}

// Sets the request listener of Req: `fn` (const Req&) returns Result<Res>; a value is sent
// back as the reply, an error sends nothing (the requester's request times out).
template <typename Req, typename Res, typename F>
void AddRequestListenerTyped(Communicator& c, F fn) {
  c.AddRequestListener(MessageTypeName<Req>(),
                       [&c, fn = std::move(fn)](const MessagePtr& m, int32_t requestNonce) {
                         auto req = std::dynamic_pointer_cast<const Req>(m);
                         if (!req) return;
                         Result<Res> res = fn(*req);
                         if (!res.ok()) return;
                         (void)c.SendReply(*res, requestNonce);
                       });
}

// Sends `req` and waits for a reply of type Res.
template <typename Req, typename Res>
Result<std::shared_ptr<Res>> SendRequestTyped(Communicator& c, const Req& req, Duration timeout) {
  auto reply = c.SendRequest(req, Res::default_instance(), timeout);
  if (!reply.ok()) return reply.error();
  auto typed = std::dynamic_pointer_cast<Res>(*reply);
  if (!typed) {
    return Errorf("received {}, expected {}", TypeNameOf(**reply), MessageTypeName<Res>());
  }
  return typed;
}

}  // namespace vumo::msgchannel
