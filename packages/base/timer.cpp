/*
 * Runs one callback per arming on a dedicated thread. The thread and the owner share a State whose
 * mutex guards the deadline and the quit flag; Reset, Stop and the destructor change these under
 * the lock and wake Loop, which then looks at both afresh.
 */
#include "packages/base/timer.h"

#include <optional>

namespace vumo {

struct OneShotTimer::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> due;  // armed when set
  bool quit = false;
  std::function<void()> callback;

  void Loop() {
    std::unique_lock lock(mu);
    while (!quit) {
      if (!due) {
        cv.wait(lock);
        continue;
      }
      if (Clock::now() < *due) {
        cv.wait_until(lock, *due);
        continue;
      }
      // The deadline is cleared before the callback runs, so a Reset made meanwhile arms a new
      // firing that survives.
      due.reset();
      lock.unlock();
      callback();
      lock.lock();
    }
  }
};

OneShotTimer::OneShotTimer(std::function<void()> callback) : state_(std::make_shared<State>()) {
  state_->callback = std::move(callback);
  thread_ = std::thread([s = state_] { s->Loop(); });
}

OneShotTimer::~OneShotTimer() {
  {
    std::lock_guard lock(state_->mu);
    state_->quit = true;
    state_->due.reset();
    state_->cv.notify_all();
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the loop holds the state and ends right after this callback
  } else {
    thread_.join();
  }
}

void OneShotTimer::Reset(Duration d) {
  std::lock_guard lock(state_->mu);
  state_->due = Clock::now() + d;
  state_->cv.notify_all();
}

bool OneShotTimer::Stop() {
  std::lock_guard lock(state_->mu);
  bool pending = state_->due.has_value();
  state_->due.reset();
  state_->cv.notify_all();
  return pending;
}

}  // namespace vumo
