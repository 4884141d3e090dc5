/*
 * Moves messages between callers and a Transport with two threads, one that writes and one that
 * calls listeners. An outgoing message is encoded into an envelope, numbered, then written on the
 * sender's own thread or passed through writeQueue_ to writeLoop. An incoming frame either
 * completes a waiting request by nonce or travels through inboundQueue_ to receiveLoop. Two
 * signals order the shutdown: closed_ starts it, and receiveDone_ marks the point after which no
 * listener runs and blocked senders give up. Initialize has to come before any traffic, and
 * StopAndJoin ends both threads.
 */
#include "msgchannel/communicator.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>

#include "msgchannel/packets/message_common.pb.h"
#include "packages/base/text.h"

namespace vumo::msgchannel {
namespace {

constexpr Duration kDefaultRequestTimeout = std::chrono::seconds(30);

}  // namespace

const Error& ErrNotConnected() {
  static const Error e = Error::New("not connected");
  return e;
}

Error DecodeError(const std::string& typeName) {
  return Errorf("proto: cannot parse {}: invalid wire-format data", typeName);
}

Communicator::~Communicator() { StopAndJoin(); }

void Communicator::Initialize(Transport* transport, const ParserMap& parserMap) {
  // A second call would assign to std::thread members that are still joinable, which terminates
  // the process, so it is refused before anything changes.
  if (initialized_) throw std::logic_error("communicator is already initialized");
  initialized_ = true;
  // The transport, the parser map and the alive flag are set before the threads start. Starting a
  // thread publishes earlier writes to it, which is why both tasks can read transport_ and
  // parserMap_ without a lock.
  transport_ = transport;
  parserMap_ = parserMap;
  parserMap_[MessageTypeName<HeartBeat>()] = ParserFor<HeartBeat>();
  isAlive_.store(true);
  writeTask_ = std::thread([this] { writeLoop(); });
  receiveTask_ = std::thread([this] { receiveLoop(); });
}

void Communicator::SetWriteErrorHandler(ErrorHandler fn) {
  std::unique_lock lock(mu_);
  writeErrHandler_ = std::move(fn);
}

void Communicator::SetFrameErrorHandler(ErrorHandler fn) {
  std::unique_lock lock(mu_);
  frameErrHandler_ = std::move(fn);
}

// Starting from 0 this yields 1, 2, and so on up to 2147483647, then 1 again. Zero is skipped
// because a ResponseNonce of 0 means "not a reply". When another thread wins the exchange, c is
// reloaded with the current value and next is computed afresh, so two callers never share one
// step.
int32_t Communicator::nextNonce() {
  int32_t c = nonce_.load();
  int32_t next;
  do {
    next = c == std::numeric_limits<int32_t>::max() ? 1 : c + 1;
  } while (!nonce_.compare_exchange_weak(c, next));
  return next;
}

// --- Sending -------------------------------------------------------------------------

Error Communicator::encodeInto(const Message& m, PacketBase& base) {
  // Set before the check so that the error can name the type. IsInitialized is false when a
  // required field is missing, and such a message is refused here.
  base.TypeName = TypeNameOf(m);
  if (!m.IsInitialized() || !m.SerializeToString(&base.Data)) {
    return Errorf("proto: cannot encode {}", base.TypeName);
  }
  return {};
}

namespace {

// The envelope a sending thread encodes into, kept between its sends so that a stream of
// messages reuses one buffer for their encodings. A buffer grown past kKeptEncoding by a
// large message is let go after its send.
constexpr size_t kKeptEncoding = 64 * 1024;

struct SendScratch {
  PacketBase base;
  bool inUse = false;  // a transport that sends again from inside a write gets its own
};

}  // namespace

struct Communicator::sendTicket {
  explicit sendTicket(Communicator& c) : c(c), admitted(c.enterSend()) {}
  ~sendTicket() {
    if (admitted) c.leaveSend();
  }
  Communicator& c;
  const bool admitted;
};

bool Communicator::enterSend() {
  // The send counts itself first and looks at the closed bit afterwards. Checking first would let
  // CloseSends see a count of zero between the check and the increment and return while this send
  // goes ahead.
  if ((sendGate_.fetch_add(1) & kSendsClosed) == 0) return true;
  // A refused send must take its count back through leaveSend, not by a bare decrement: for that
  // moment the gate was kSendsClosed + 1, which the barrier may have seen, so it may need the
  // wake-up.
  leaveSend();
  return false;
}

void Communicator::leaveSend() {
  // The last send under way after the barrier went up wakes the barrier. Its lock makes
  // sure the barrier is either still before its check or already waiting.
  if (sendGate_.fetch_sub(1) == (kSendsClosed | 1)) {
    std::lock_guard lock(sendGateMu_);
    sendsIdle_.notify_all();
  }
}

Error Communicator::CloseSends(Duration limit) {
  // The bit is never cleared, so the barrier lasts for the life of the object. A repeated call
  // changes nothing in the gate and just waits again; with no send under way it returns at once.
  sendGate_.fetch_or(kSendsClosed);
  std::unique_lock lock(sendGateMu_);
  if (!sendsIdle_.wait_for(lock, limit, [&] { return sendGate_.load() == kSendsClosed; })) {
    return Errorf("sends still under way after {}", FormatDuration(limit));
  }
  return {};
}

Error Communicator::Send(const Message& m) {
  // The ticket lives until the function returns, so the send stays counted until its write has
  // finished or failed.
  sendTicket ticket(*this);
  if (!ticket.admitted) return ErrNotConnected();
  return sendMessage(m);
}

Error Communicator::SendOwn(const Message& m) { return sendMessage(m); }

Error Communicator::sendMessage(const Message& m) {
  if (!IsAlive()) return ErrNotConnected();
  // One scratch per thread, shared by all communicators that send on it. A nested send would
  // overwrite the envelope while the outer write is still reading it, hence the inUse branch with
  // a local envelope.
  thread_local SendScratch scratch;
  if (scratch.inUse) {
    PacketBase base;
    if (Error err = encodeInto(m, base)) return err;
    base.Nonce = nextNonce();
    return writeOrQueue(base);
  }
  scratch.inUse = true;
  PacketBase& base = scratch.base;
  Error err = encodeInto(m, base);
  if (!err) {
    base.Nonce = nextNonce();
    // The envelope is reused, and after a queued send it is a moved-from object with unspecified
    // contents. Each field therefore has to be set again on every send.
    base.ResponseNonce = 0;
    err = writeOrQueue(base);
  }
  if (base.Data.capacity() > kKeptEncoding) base.Data = std::string();
  scratch.inUse = false;
  return err;
}

// The envelope goes out as given: unlike Send, this assigns no nonce and does not test IsAlive, so
// it still works while a graceful close is delivering.
Error Communicator::QueuePacket(PacketBase base) {
  sendTicket ticket(*this);
  if (!ticket.admitted) return ErrNotConnected();
  return writeOrQueue(base);
}

Error Communicator::writeOrQueue(PacketBase& base) {
  if (receiveDone_.Raised()) return ErrNotConnected();
  {
    // Nothing queued and nobody writing: write on this task rather than wake the write
    // task and wait for it. Ordering is kept: a packet counted in queuedWrites_ entered
    // the queue first and is written first.
    std::unique_lock turn(writeTurn_, std::try_to_lock);
    if (turn.owns_lock() && queuedWrites_.load() == 0) {
      Error err = transport_->WritePacket(base);
      // The turn is released before the error is reported. The report may have to wait for room in
      // the queue, and the write task needs the turn to make that room.
      turn.unlock();
      if (!err) return {};
      reportWriteError(err);
      return writeFailure(err);
    }
  }
  // Shared between sender and write task, because the sender may stop waiting when receiveDone_ is
  // raised while the final drain still writes the packet and posts its result. "Not connected"
  // from here thus does not prove that the packet was not written.
  auto done = std::make_shared<BoundedQueue<Error>>(1);
  // Counted before the push. If it were counted after, another sender could find the count at zero
  // while this packet is already queued and write ahead of it.
  ++queuedWrites_;
  if (writeQueue_.Push(QueuedPacket{std::move(base), done, Error()}, {&receiveDone_}) !=
      QueueStatus::kOk) {
    --queuedWrites_;
    return ErrNotConnected();
  }
  Error result;
  if (done->Pop(result, {&receiveDone_}) != QueueStatus::kOk) return ErrNotConnected();
  return result;
}

Error Communicator::writeFailure(const Error& err) const {
  return closing_.load() ? ErrNotConnected() : err;
}

void Communicator::reportWriteError(const Error& err) {
  if (closed_.Raised()) return;
  // The handler runs on the write task, wherever the write happened.
  ++queuedWrites_;
  // An entry with an empty `done` is a report, not a packet. It is counted too, so until it is
  // handled new sends queue behind it.
  QueuedPacket report;
  report.report = err;
  if (writeQueue_.Push(std::move(report), {&closed_}) != QueueStatus::kOk) --queuedWrites_;
}

Result<std::shared_ptr<Message>> Communicator::SendRequest(const Message& req,
                                                           const Message& resType,
                                                           Duration timeout) {
  if (!IsAlive()) return ErrNotConnected();
  int32_t nonce = nextNonce();
  // Only the request's write counts as a send under way; its answer may take longer than
  // a close should wait.
  std::optional<sendTicket> ticket(std::in_place, *this);
  // Nothing has been filed yet, so there is no pending entry to undo.
  if (!ticket->admitted) return ErrNotConnected();
  auto pending = std::make_shared<PendingRequest>();
  pending->expectedTypeName = TypeNameOf(resType);
  {
    // Filed before anything is sent, so no reply can arrive too early to be matched.
    std::unique_lock lock(mu_);
    pendingRequests_[nonce] = pending;
  }
  PacketBase base;
  Error err = encodeInto(req, base);
  if (!err) {
    base.Nonce = nonce;
    err = writeOrQueue(base);
  }
  // Released before the wait for the answer, so CloseSends is held up by the write alone.
  ticket.reset();
  if (err) {
    removePending(nonce);
    return err;
  }
  if (timeout <= Duration::zero()) timeout = kDefaultRequestTimeout;
  Reply reply;
  // The wait ends on the reply, the time limit or closed_. The last also covers a request filed
  // after cancelPendingRequests has emptied the map.
  switch (pending->reply.Pop(reply, {&closed_}, timeout)) {
    case QueueStatus::kOk:
      if (reply.err) return reply.err;
      return std::move(reply.message);
    case QueueStatus::kTimeout:
      // With the entry gone, a late reply finds no match in handleResponse and is dropped.
      removePending(nonce);
      return Errorf("request timeout for nonce {}", nonce);
    default:
      removePending(nonce);
      return ErrNotConnected();
  }
}

Error Communicator::SendReply(const Message& res, int32_t requestNonce) {
  // Tests receiveDone_ and not IsAlive: during a graceful close the channel is no longer alive,
  // yet listeners still run and their replies should go out.
  if (receiveDone_.Raised()) return ErrNotConnected();
  sendTicket ticket(*this);
  if (!ticket.admitted) return ErrNotConnected();
  PacketBase base;
  if (Error err = encodeInto(res, base)) return err;
  base.Nonce = nextNonce();
  base.ResponseNonce = requestNonce;
  if (receiveDone_.Raised()) return ErrNotConnected();
  return writeOrQueue(base);
}

// --- The write task --------------------------------------------------------------------

void Communicator::writeOne(QueuedPacket& p) {
  Error err = p.report;
  if (p.done) {
    // Waits for a direct write in progress. The turn ends with this block, before the error
    // handler below: a handler that shuts the channel down re-enters writeOne through
    // awaitReceiveEnd and would lock the same mutex twice.
    std::lock_guard turn(writeTurn_);
    err = transport_->WritePacket(p.base);
    // Lowered while the turn is held, so a sender that takes the turn next sees zero only after
    // this packet has been written.
    --queuedWrites_;
    (void)p.done->TryPush(err ? writeFailure(err) : Error());
  } else {
    --queuedWrites_;
  }
  if (err && !closed_.Raised()) {
    ErrorHandler handler;
    {
      // The handler is copied out and called without mu_, since a shutdown started inside it locks
      // mu_ exclusively.
      std::shared_lock lock(mu_);
      handler = writeErrHandler_;
    }
    if (handler) handler(err);
  }
}

void Communicator::serveWritesUntilReceiveEnd() {
  for (;;) {
    QueuedPacket p;
    if (writeQueue_.Pop(p, {&receiveDone_}) != QueueStatus::kOk) return;
    writeOne(p);
  }
}

void Communicator::writeLoop() {
  // Stored by the thread itself before it can call any handler, so OnChannelTask recognises calls
  // that come from one.
  writeTaskId_.store(std::this_thread::get_id());
  // Running: until the channel shuts down.
  for (;;) {
    QueuedPacket p;
    if (writeQueue_.Pop(p, {&closed_}) != QueueStatus::kOk) break;
    writeOne(p);
  }
  // Closing: replies that listeners still produce while the receive task delivers.
  serveWritesUntilReceiveEnd();
  // Final drain of what is still queued.
  while (auto p = writeQueue_.TryPop()) writeOne(*p);
}

// --- Receiving -------------------------------------------------------------------------

template <typename Sink>
Error Communicator::acceptFrame(std::string_view raw, Sink sink) {
  if (!IsAlive()) return {};
  std::shared_ptr<InboundGateway> gateway;
  {
    std::shared_lock lock(mu_);
    // The copied pointer keeps the gateway alive through Submit even if AttachInboundGateway
    // replaces it meanwhile.
    gateway = gateway_;
  }
  if (gateway) {
    FlushReceivedFrames();  // staged before the gateway came: they go first
    // The first frame gets number 1. The bytes are copied because `raw` is only a view of the
    // caller's buffer. Decoding errors on this path go to the frame error handler instead of the
    // return value.
    gateway->Submit(InboundFrame{++frameSeq_, std::string(raw)});
    return {};
  }
  auto packet = DecodePacketBase(raw);
  if (!packet.ok()) return packet.error();
  if (packet->ResponseNonce > 0) {
    handleResponse(packet->TypeName, packet->Data, packet->ResponseNonce);
    return {};
  }
  sink(InboundItem{std::move(packet->TypeName), std::move(packet->Data), packet->Nonce,
                   packet->ResponseNonce});
  return {};
}

Error Communicator::OnReceivedFrame(std::string_view raw) {
  return acceptFrame(raw, [this](InboundItem&& item) {
    if (IsAlive()) (void)inboundQueue_.Push(std::move(item));
  });
}

Error Communicator::StageReceivedFrame(std::string_view raw) {
  return acceptFrame(raw, [this](InboundItem&& item) {
    staged_.push_back(std::move(item));
    if (staged_.size() >= kInboundCapacity) FlushReceivedFrames();
  });
}

void Communicator::FlushReceivedFrames() {
  if (staged_.empty()) return;
  if (IsAlive()) {
    (void)inboundQueue_.PushAll(staged_);
  } else {
    staged_.clear();  // as for a frame that arrives after the shutdown
  }
}

void Communicator::OnReceivedData(std::string typeName, std::string data, int32_t incomingNonce,
                                  int32_t responseNonce) {
  if (responseNonce > 0) {
    handleResponse(typeName, data, responseNonce);
    return;
  }
  EnqueueInbound(std::move(typeName), std::move(data), incomingNonce, responseNonce);
}

void Communicator::EnqueueInbound(std::string typeName, std::string data, int32_t incomingNonce,
                                  int32_t responseNonce) {
  if (!IsAlive()) return;
  (void)inboundQueue_.Push(
      InboundItem{std::move(typeName), std::move(data), incomingNonce, responseNonce});
}

void Communicator::handleResponse(const std::string& typeName, std::string_view data,
                                  int32_t responseNonce) {
  // Removing the entry claims the request: a duplicate, late or unknown nonce gets null and is
  // ignored, so at most one result is posted. A wrong type or a failed decode still ends the
  // request at once, with an error rather than a timeout.
  auto pending = removePending(responseNonce);
  if (!pending) return;
  Reply reply;
  if (typeName == pending->expectedTypeName) {
    auto m = parse(typeName, data);
    if (m.ok()) {
      reply.message = std::move(*m);
    } else {
      reply.err = m.error();
    }
  } else {
    reply.err = Errorf("response type mismatch for nonce {}: expected {}, got {}", responseNonce,
                       pending->expectedTypeName, typeName);
  }
  (void)pending->reply.TryPush(std::move(reply));
}

Result<std::shared_ptr<Message>> Communicator::parse(const std::string& typeName,
                                                     std::string_view data) {
  auto it = parserMap_.find(typeName);
  if (it == parserMap_.end()) {
    return Errorf("protobuf parser is not registered for type {}", typeName);
  }
  return it->second(data);
}

void Communicator::receiveLoop() {
  receiveTaskId_.store(std::this_thread::get_id());
  // Everything queued is taken at once. Once the shutdown has begun, a graceful one goes
  // on delivering what was queued before it (the queue refuses anything later); a forced
  // one drops what has not been delivered yet.
  std::vector<InboundItem> batch;
  while (inboundQueue_.TakeAll(batch)) {
    for (const InboundItem& item : batch) {
      // Tested before each item, so a forced shutdown takes effect in the middle of a batch. This
      // break leaves the inner loop only, which is why the test is repeated after it.
      if (closed_.Raised() && !drainOnClose_.load()) break;
      dispatchInbound(item);
    }
    if (closed_.Raised() && !drainOnClose_.load()) break;
  }
  // Releases senders blocked in writeOrQueue and callers of awaitReceiveEnd, and lets the write
  // task go on to its final drain.
  receiveDone_.Raise();
}

void Communicator::dispatchInbound(const InboundItem& item) {
  std::shared_ptr<const RequestListener> request;
  std::shared_ptr<const std::vector<Listener>> plain;
  {
    // Only pointers are copied under the lock. Listeners then run unlocked and may add or remove
    // listeners themselves; such a change applies from the next message.
    std::shared_lock lock(mu_);
    if (auto it = reqHandlers_.find(item.typeName); it != reqHandlers_.end()) {
      request = it->second;
    }
    if (auto it = handlers_.find(item.typeName); it != handlers_.end()) plain = it->second;
  }
  if (request) {
    auto m = parse(item.typeName, item.data);
    // A request that cannot be decoded gets no answer, so the requester learns of it through its
    // own time limit.
    if (m.ok()) (*request)(*m, item.incomingNonce);
    return;
  }
  if (plain && !plain->empty()) {
    auto m = parse(item.typeName, item.data);
    if (!m.ok()) return;
    MessagePtr shared = std::move(*m);
    for (const auto& fn : *plain) fn(shared);
  }
}

// --- Listeners -------------------------------------------------------------------------

void Communicator::AddListener(const std::string& typeName, Listener fn) {
  std::unique_lock lock(mu_);
  if (reqHandlers_.count(typeName)) {
    throw std::logic_error(
        fmt::format("type {} is already registered with AddRequestListener", typeName));
  }
  // Builds a new list instead of appending. A delivery going through two listeners finishes with
  // those two, and a third added meanwhile first sees the next message.
  auto next = std::make_shared<std::vector<Listener>>();
  if (auto it = handlers_.find(typeName); it != handlers_.end()) *next = *it->second;
  next->push_back(std::move(fn));
  handlers_[typeName] = std::move(next);
}

void Communicator::RemoveListeners(const std::string& typeName) {
  std::unique_lock lock(mu_);
  // Removes plain listeners only; a request listener of the type stays. A delivery already under
  // way still calls the removed ones from its snapshot.
  handlers_.erase(typeName);
}

void Communicator::AddRequestListener(const std::string& typeName, RequestListener fn) {
  std::unique_lock lock(mu_);
  if (auto it = handlers_.find(typeName); it != handlers_.end() && !it->second->empty()) {
    throw std::logic_error(fmt::format("type {} is already registered with AddListener", typeName));
  }
  if (reqHandlers_.count(typeName)) {
    throw std::logic_error(
        fmt::format("type {} is already registered with AddRequestListener", typeName));
  }
  reqHandlers_[typeName] = std::make_shared<const RequestListener>(std::move(fn));
}

// --- Gateway ---------------------------------------------------------------------------

void Communicator::EnableInboundGateway(int workers, int queueSize) {
  AttachInboundGateway(std::make_shared<WorkerGateway>(
      workers, queueSize,
      [this](DecodedFrame f) {
        OnReceivedData(std::move(f.TypeName), std::move(f.Data), f.IncomingNonce, f.ResponseNonce);
      },
      [this](const Error& err) { onFrameError(err); }));
}

void Communicator::AttachInboundGateway(std::shared_ptr<InboundGateway> gateway) {
  std::shared_ptr<InboundGateway> previous;
  {
    std::unique_lock lock(mu_);
    previous = std::exchange(gateway_, std::move(gateway));
    if (previous) retiredGateways_.push_back(previous);
  }
  // Closed after mu_ is released, because the gateway's callbacks take mu_ themselves, in
  // onFrameError and removePending. A null `gateway` is accepted and returns acceptFrame to
  // decoding frames directly.
  if (previous) previous->Close();
}

void Communicator::onFrameError(const Error& err) {
  ErrorHandler handler;
  {
    std::shared_lock lock(mu_);
    handler = frameErrHandler_;
  }
  if (handler) handler(err);
}

void Communicator::closeGateway() {
  std::shared_ptr<InboundGateway> gateway;
  {
    std::unique_lock lock(mu_);
    gateway = std::exchange(gateway_, nullptr);
    // Its tasks may be the very ones running this shutdown, so they are joined only when
    // the communicator is destroyed.
    if (gateway) retiredGateways_.push_back(gateway);
  }
  if (gateway) gateway->Close();
}

// --- Shutdown --------------------------------------------------------------------------

std::shared_ptr<Communicator::PendingRequest> Communicator::removePending(int32_t nonce) {
  std::unique_lock lock(mu_);
  auto it = pendingRequests_.find(nonce);
  if (it == pendingRequests_.end()) return nullptr;
  auto p = std::move(it->second);
  pendingRequests_.erase(it);
  return p;
}

void Communicator::cancelPendingRequests() {
  std::unique_lock lock(mu_);
  for (auto& [nonce, p] : pendingRequests_)
    (void)p->reply.TryPush(Reply{nullptr, ErrNotConnected()});
  pendingRequests_.clear();
}

void Communicator::BeginClosing() {
  closing_.store(true);
  isAlive_.store(false);
}

void Communicator::shutdown() {
  BeginClosing();
  closed_.Raise();
  inboundQueue_.Close();
}

bool Communicator::OnChannelTask() const {
  auto self = std::this_thread::get_id();
  return self == writeTaskId_.load() || self == receiveTaskId_.load();
}

void Communicator::awaitReceiveEnd() {
  auto self = std::this_thread::get_id();
  if (self == receiveTaskId_.load()) return;  // a listener: the task ends once it returns
  if (self == writeTaskId_.load()) {
    // A listener may be blocked in a send that only this task can complete: keep writing
    // until the receive task has ended.
    serveWritesUntilReceiveEnd();
    return;
  }
  receiveDone_.Wait();
}

Error Communicator::Close() {
  if (!initialized_) return {};
  // Must precede shutdown(): receiveLoop reads this flag as soon as it sees closed_ raised, and a
  // stale false would drop the queued messages.
  drainOnClose_.store(true);
  shutdown();
  // Neither Close nor ForceShutdown joins the threads, since either may be running on one of them;
  // that is left to StopAndJoin.
  closeGateway();
  awaitReceiveEnd();
  cancelPendingRequests();
  return {};
}

void Communicator::ForceShutdown() {
  if (!initialized_) return;
  drainOnClose_.store(false);
  shutdown();
  closeGateway();
  awaitReceiveEnd();
  cancelPendingRequests();
}

void Communicator::StopAndJoin() {
  if (!initialized_) return;
  // A thread cannot join itself, and returning would leave it running on a destroyed object, so
  // the process is stopped instead.
  if (OnChannelTask()) {
    std::fputs("msgchannel: communicator destroyed from its own task\n", stderr);
    std::abort();
  }
  // Skipped when a shutdown has already begun: ForceShutdown clears drainOnClose_ and would turn a
  // graceful close in progress into one that drops messages.
  if (!closed_.Raised()) ForceShutdown();
  receiveDone_.Wait();
  // The joinable tests make a second call harmless, as when an owner's destructor calls this and
  // the base destructor follows.
  if (writeTask_.joinable()) writeTask_.join();
  if (receiveTask_.joinable()) receiveTask_.join();
  std::vector<std::shared_ptr<InboundGateway>> gateways;
  {
    std::unique_lock lock(mu_);
    // Taken out under the lock but closed and freed outside it, for the same reason as in
    // AttachInboundGateway. The gateways built by EnableInboundGateway call back into this object,
    // so they must be gone before its members are.
    gateways = std::move(retiredGateways_);
    if (gateway_) gateways.push_back(std::exchange(gateway_, nullptr));
  }
  for (auto& g : gateways) g->Close();
  gateways.clear();  // joins their tasks
}

}  // namespace vumo::msgchannel
