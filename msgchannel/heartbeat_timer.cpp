#include "msgchannel/heartbeat_timer.h"

namespace vumo::msgchannel {

HeartbeatTimer::HeartbeatTimer() : timer_([this] { fire(); }) {}

void HeartbeatTimer::Reset(Duration d, std::function<void()> callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
  armLocked(d);
}

void HeartbeatTimer::Reset(Duration d) {
  std::lock_guard lock(mu_);
  armLocked(d);
}

void HeartbeatTimer::armLocked(Duration d) {
  auto deadline = Clock::now() + d;
  // A timer due no later than the new deadline stays as it is: when it fires it sees the
  // later deadline and re-arms for the remainder.
  if (!deadline_ || deadline < due_) {
    due_ = deadline;
    timer_.Reset(d);
  }
  deadline_ = deadline;
}

void HeartbeatTimer::Stop() {
  std::lock_guard lock(mu_);
  deadline_.reset();
  timer_.Stop();
}

void HeartbeatTimer::fire() {
  std::function<void()> callback;
  {
    std::lock_guard lock(mu_);
    if (!deadline_) return;
    auto now = Clock::now();
    if (now < *deadline_) {
      due_ = *deadline_;
      timer_.Reset(*deadline_ - now);
      return;
    }
    deadline_.reset();
    callback = callback_;
  }
  callback();
}

}  // namespace vumo::msgchannel
