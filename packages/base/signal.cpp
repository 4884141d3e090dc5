/*
 * Implements a one-shot event on a mutex-guarded state block that the signal and its registrations
 * own jointly. Raise sets the flag, makes the descriptor readable and wakes blocked waiters, then
 * drains the callback list on its own thread. OnRaise checks the flag under the same lock, so a
 * callback is either queued before the raise or run at once by its caller. WaitAny builds on those
 * callbacks to block on several signals together.
 */
#include "packages/base/signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace vumo {

struct CallbackRegistration::Entry {
  std::function<void()> cb;
  bool listed = true;  // still in SignalState::callbacks (guarded by SignalState::mu)
};

// Shared between the signal and its registrations so that a registration may outlive
// the signal without dangling.
struct SignalState {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  int fd = -1;
  std::list<std::shared_ptr<CallbackRegistration::Entry>> callbacks;
  // The callback now running and the thread running it: unregistering waits for it to
  // end unless the unregistering thread is that very thread (a callback that drops its
  // own registration).
  std::shared_ptr<CallbackRegistration::Entry> running;
  std::thread::id runner;
};

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& o) noexcept {
  if (this != &o) {
    // The old registration must be gone before its fields are overwritten; clearing active_ in the
    // source then makes its own Reset a no-op.
    Reset();
    state_ = std::move(o.state_);
    entry_ = std::move(o.entry_);
    it_ = o.it_;
    active_ = o.active_;
    o.active_ = false;
  }
  return *this;
}

void CallbackRegistration::Reset() {
  if (!active_) return;
  active_ = false;
  std::unique_lock lock(state_->mu);
  auto entry = std::move(entry_);
  // Once Raise has popped the entry, it_ no longer points into the list and must not be erased.
  if (entry->listed) {
    entry->listed = false;
    state_->callbacks.erase(it_);
  }
  if (state_->running == entry && state_->runner != std::this_thread::get_id()) {
    state_->cv.wait(lock, [&] { return state_->running != entry; });
  }
  state_.reset();
}

Signal::Signal() : state_(std::make_shared<SignalState>()) {}

Signal::~Signal() {
  std::lock_guard lock(state_->mu);
  if (state_->fd >= 0) close(state_->fd);
  state_->fd = -1;
}

bool Signal::Raise() {
  std::unique_lock lock(state_->mu);
  // A later or concurrent call returns at once, perhaps while the first caller is still running
  // callbacks.
  if (state_->raised) return false;
  state_->raised = true;
  raised_.store(true, std::memory_order_release);
  if (state_->fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(state_->fd, &one, sizeof one);
  }
  state_->cv.notify_all();
  // Run callbacks one at a time without the lock; a registration dropped meanwhile is
  // skipped, and one being dropped waits for its callback to finish.
  state_->runner = std::this_thread::get_id();
  // The list can only shrink here, since OnRaise queues nothing once raised is set.
  while (!state_->callbacks.empty()) {
    auto entry = state_->callbacks.front();
    entry->listed = false;
    state_->callbacks.pop_front();
    state_->running = entry;
    lock.unlock();
    entry->cb();
    lock.lock();
    state_->running.reset();
    state_->cv.notify_all();
  }
  state_->runner = {};
  return true;
}

void Signal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->raised; });
}

bool Signal::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Signal::WaitUntil(Clock::time_point t) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->raised; });
}

int Signal::Fd() {
  std::lock_guard lock(state_->mu);
  if (state_->fd < 0) {
    // A starting count of 1 makes a descriptor created after the raise readable at once; Raise
    // writes only to one that already exists.
    state_->fd = eventfd(state_->raised ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->fd;
}

CallbackRegistration Signal::OnRaise(std::function<void()> cb) {
  CallbackRegistration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->raised) {
      auto entry = std::make_shared<CallbackRegistration::Entry>();
      entry->cb = std::move(cb);
      state_->callbacks.push_back(entry);
      reg.state_ = state_;
      reg.entry_ = entry;
      reg.it_ = std::prev(state_->callbacks.end());
      reg.active_ = true;
      return reg;
    }
  }
  cb();
  return reg;
}

std::optional<size_t> WaitAny(std::span<Signal* const> signals, std::optional<Duration> limit) {
  auto first_raised = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < signals.size(); ++i) {
      if (signals[i]->Raised()) return i;
    }
    return std::nullopt;
  };
  if (auto i = first_raised()) return i;
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Waiter>();
  std::vector<CallbackRegistration> regs;
  regs.reserve(signals.size());
  for (Signal* s : signals) {
    regs.push_back(s->OnRaise([w] {
      std::lock_guard lock(w->mu);
      w->woken = true;
      w->cv.notify_all();
    }));
  }
  // Locked only after registering: if a signal was raised meanwhile, OnRaise runs the callback on
  // this thread, and that callback takes the same mutex. woken is then already true, so the wait
  // ends at once.
  std::unique_lock lock(w->mu);
  if (limit) {
    w->cv.wait_for(lock, *limit, [&] { return w->woken; });
  } else {
    w->cv.wait(lock, [&] { return w->woken; });
  }
  lock.unlock();
  // Rescanning gives the lowest index whichever signal woke the wait: with 0 and 2 both raised,
  // the result is 0 even if 2 came first.
  return first_raised();
}

}  // namespace vumo
