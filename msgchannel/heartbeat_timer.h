// HeartbeatTimer: the resettable one-shot timer of the channel's keep-alive.
//
// It is re-armed after every received frame, so re-arming must be cheap: Reset only moves
// the deadline, and the underlying timer, when it fires early, re-arms itself for the rest
// of the time. Each Reset names the callback to run, so a firing always runs the callback
// of the latest arming. A stopped or re-armed timer's callback does not run; one that has
// already begun runs to its end. Safe for concurrent use; the callback runs on the timer's
// own task with no lock held and may call Reset or Stop.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "packages/base/signal.h"
#include "packages/base/timer.h"

namespace vumo::msgchannel {

class HeartbeatTimer {
 public:
  HeartbeatTimer();
  // Runs `callback` once `d` has passed, replacing any earlier arming.
  void Reset(Duration d, std::function<void()> callback);
  // The same with the callback of the previous arming.
  void Reset(Duration d);
  void Stop();

 private:
  void armLocked(Duration d);
  void fire();

  std::mutex mu_;
  std::optional<Clock::time_point> deadline_;  // armed when set
  Clock::time_point due_;                      // when the underlying timer fires
  std::function<void()> callback_;
  OneShotTimer timer_;  // last: its task, which calls fire(), ends before the rest goes
};

}  // namespace vumo::msgchannel
