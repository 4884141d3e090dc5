// OneShotTimer: a resettable one-shot timer whose callback runs on the timer's own
// thread, with no lock held, so a callback may block (send a frame, close a connection)
// and may call Reset or Stop on its own timer. Safe for concurrent use.
//
// A stopped or re-armed timer's pending firing does not happen; a callback that has
// already begun runs to its end. The timer owns its thread and joins it on destruction
// (a timer destroyed from inside its own callback lets the thread finish that callback).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "packages/base/signal.h"

namespace vumo {

class OneShotTimer {
 public:
  explicit OneShotTimer(std::function<void()> callback);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Arms the timer to fire once after `d`, replacing any earlier arming.
  void Reset(Duration d);
  // Disarms. Returns true when a firing was pending.
  bool Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Once: runs a function at most once; a caller that arrives while the first call runs
// waits for it to finish. The function must not call Do on the same Once.
class Once {
 public:
  template <typename F>
  bool Do(F&& f) {
    bool ran = false;
    std::call_once(flag_, [&] {
      f();
      ran = true;
    });
    return ran;
  }

 private:
  std::once_flag flag_;
};

}  // namespace vumo
