#include "msgchannel/base_client.h"

#include <cstdio>
#include <cstdlib>

#include "msgchannel/packets/message_common.pb.h"
#include "packages/base/text.h"

namespace vumo::msgchannel {

BaseClient::BaseClient(Duration heartbeatInterval, Duration heartbeatWait)
    : heartbeatInterval_(heartbeatInterval),
      heartbeatWait_(heartbeatWait),
      hbTimer_(std::make_unique<HeartbeatTimer>()) {}

BaseClient::~BaseClient() { StopClient(); }

void BaseClient::StartChannel(const ParserMap& parserMap) {
  Initialize(this, parserMap);
  SetWriteErrorHandler([this](const Error& err) { CloseWithInfo(reason::kWriteError, err); });
  SetFrameErrorHandler([this](const Error& err) { CloseWithInfo(reason::kPacketParseError, err); });
  AddListener(MessageTypeName<HeartBeat>(), [this](const MessagePtr&) { onHeartBeat(); });
}

bool BaseClient::OnClientTask() const {
  return OnChannelTask() || std::this_thread::get_id() == timerTaskId_.load();
}

void BaseClient::StopClient() {
  if (OnClientTask()) {
    std::fputs("msgchannel: client destroyed from its own task\n", stderr);
    std::abort();
  }
  (void)Close();
  std::unique_ptr<HeartbeatTimer> timer;
  {
    std::lock_guard lock(hbMu_);
    timer = std::move(hbTimer_);
  }
  timer.reset();  // joins the timer task, which may be finishing a callback
  StopAndJoin();
}

// --- Keep-alive ------------------------------------------------------------------------

void BaseClient::armLocked(Duration d, void (BaseClient::*expiry)()) {
  if (hbStopped_ || !hbTimer_) return;
  if (expiry == armedExpiry_) {
    hbTimer_->Reset(d);  // the common case, once per received frame: no new callback
    return;
  }
  armedExpiry_ = expiry;
  hbTimer_->Reset(d, [this, expiry] {
    timerTaskId_.store(std::this_thread::get_id());
    (this->*expiry)();
  });
}

void BaseClient::SendHeartBeat() {
  if (!IsAlive() || heartbeatInterval_ <= Duration::zero()) return;
  std::lock_guard lock(hbMu_);
  armLocked(heartbeatInterval_, &BaseClient::onIdleExpiry);
}

// The interval passed with no received frame: send a heartbeat, then give the peer the
// wait to answer.
void BaseClient::onIdleExpiry() {
  if (!IsAlive()) return;
  {
    std::lock_guard lock(hbMu_);
    if (syncsWaiting_ > 0) {
      // A sync's HeartBeat is out, and its answer is traffic too. Two of ours unanswered
      // at once would draw two answers, the second of which we would answer, and the peer
      // would answer that, without end.
      armLocked(heartbeatInterval_, &BaseClient::onIdleExpiry);
      return;
    }
    waitingHBResponse_ = true;
  }
  (void)SendOwn(HeartBeat());
  std::lock_guard lock(hbMu_);
  armLocked(heartbeatWait_, &BaseClient::onWaitExpiry);
}

// The wait passed with no received frame (any frame would have re-armed the idle timer).
void BaseClient::onWaitExpiry() {
  if (!IsAlive()) return;
  bool timedOut;
  {
    std::lock_guard lock(hbMu_);
    timedOut = waitingHBResponse_;
    waitingHBResponse_ = false;
  }
  if (timedOut) {
    (void)CloseWithInfo(reason::kHeartbeatTimeout,
                        Errorf("no heartbeat response within {}", FormatDuration(heartbeatWait_)));
  } else {
    SendHeartBeat();
  }
}

// A HeartBeat from the peer: the answer to ours, or a probe to answer.
void BaseClient::onHeartBeat() {
  {
    std::lock_guard lock(hbMu_);
    if (waitingHBResponse_) {
      waitingHBResponse_ = false;
      ++hbAnswers_;
      hbChanged_.notify_all();
      return;
    }
  }
  (void)SendOwn(HeartBeat());
}

void BaseClient::stopHeartbeat() {
  std::lock_guard lock(hbMu_);
  hbStopped_ = true;
  if (hbTimer_) hbTimer_->Stop();
  hbChanged_.notify_all();  // a sync ends: no answer can come any more
}

// --- Syncing ---------------------------------------------------------------------------

Error BaseClient::SyncWithPeer(Duration limit) {
  if (!IsAlive()) return ErrNotConnected();
  const auto deadline = Clock::now() + limit;
  for (int round = 0; round < 2; ++round) {
    if (Error err = syncRound(limit, deadline)) return err;
  }
  return {};
}

// One HeartBeat of ours and its answer.
Error BaseClient::syncRound(Duration limit, Clock::time_point deadline) {
  auto timedOut = [&] { return Errorf("no heartbeat response within {}", FormatDuration(limit)); };
  uint64_t answered;
  {
    std::unique_lock lock(hbMu_);
    // A HeartBeat of ours already out (the keep-alive's, another sync's) is answered
    // first, so that the next answer is the one to this round's.
    if (!hbChanged_.wait_until(lock, deadline, [&] { return hbStopped_ || !waitingHBResponse_; })) {
      return timedOut();
    }
    if (hbStopped_) return ErrNotConnected();
    waitingHBResponse_ = true;
    ++syncsWaiting_;
    answered = hbAnswers_;
  }
  Error err = SendOwn(HeartBeat());
  std::unique_lock lock(hbMu_);
  if (!err &&
      !hbChanged_.wait_until(lock, deadline, [&] { return hbStopped_ || hbAnswers_ > answered; })) {
    err = timedOut();
  }
  if (!err && hbAnswers_ == answered) err = ErrNotConnected();
  --syncsWaiting_;
  return err;
}

// --- Closing ---------------------------------------------------------------------------

void BaseClient::setDisconnectInfo(std::string_view reason, const Error& cause) {
  const std::string& text = cause.message();
  std::lock_guard lock(disconnectMu_);
  if (!disconnectInfo_.Reason.empty()) {
    if (disconnectInfo_.Error.empty() && !text.empty()) disconnectInfo_.Error = text;
    return;
  }
  disconnectInfo_.Reason = reason.empty() ? std::string(reason::kUnknown) : std::string(reason);
  disconnectInfo_.Error = text;
}

msgchannel::DisconnectInfo BaseClient::DisconnectInfo() const {
  std::lock_guard lock(disconnectMu_);
  if (disconnectInfo_.Reason.empty()) return {std::string(reason::kUnknown), ""};
  return disconnectInfo_;
}

void BaseClient::AddDisconnectListenerFn(std::function<void()> fn) {
  std::lock_guard lock(disconnectMu_);
  disconnectListeners_.push_back(std::move(fn));
}

void BaseClient::RemoveDisconnectListeners() {
  std::lock_guard lock(disconnectMu_);
  disconnectListeners_.clear();
}

void BaseClient::notifyDisconnected() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(disconnectMu_);
    listeners.swap(disconnectListeners_);
  }
  for (auto& fn : listeners) fn();
}

template <typename Body>
Error BaseClient::runCloseOnce(Body body) {
  {
    std::unique_lock lock(closeMu_);
    if (closeState_ == CloseState::kDone) return {};
    if (closeState_ == CloseState::kRunning) {
      // The sequence may be waiting for the write or receive task, and a disconnect
      // listener runs inside it: none of them may wait for it to finish.
      if (closer_ == std::this_thread::get_id() || OnChannelTask()) return {};
      closeCv_.wait(lock, [&] { return closeState_ == CloseState::kDone; });
      return {};
    }
    closeState_ = CloseState::kRunning;
    closer_ = std::this_thread::get_id();
  }
  Error err = body();
  std::lock_guard lock(closeMu_);
  closeState_ = CloseState::kDone;
  closeCv_.notify_all();
  return err;
}

Error BaseClient::closeSequence(bool deliverReceived) {
  return runCloseOnce([this, deliverReceived] {
    stopHeartbeat();
    BeginClosing();
    Error err = DoClose();
    if (deliverReceived) {
      (void)Communicator::Close();
    } else {
      ForceShutdown();
    }
    notifyDisconnected();
    return err;
  });
}

Error BaseClient::CloseWithInfo(std::string_view reason, const Error& cause) {
  setDisconnectInfo(reason, cause);
  return closeSequence(false);
}

Error BaseClient::CloseAtPeerEnd() {
  // The peer ended its stream between two frames: whatever it sent before arrived whole
  // and is still delivered, as its own graceful close expects.
  setDisconnectInfo(reason::kRemoteClosed, ErrEOF());
  return closeSequence(true);
}

Error BaseClient::Close() {
  setDisconnectInfo(reason::kLocalClose, Error());
  return closeSequence(true);
}

}  // namespace vumo::msgchannel
