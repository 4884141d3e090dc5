// Signal: a once-only event (a "closed" or "done" flag that others can wait on). It can
// be raised any number of times; only the first has an effect. Safe for concurrent use.
//
// A signal is waitable three ways, which is what lets every blocking wait in the node have
// a way out:
//  - a timed wait (`WaitFor`, `WaitUntil`, `Wait`);
//  - a file descriptor (`Fd`) that becomes readable once raised, for `poll` together with
//    a socket, a pipe or a child's pidfd;
//  - a callback (`OnRaise`), run once on raise. Callbacks run on the raising thread with
//    no lock held and must be short (they usually just notify another waiter).
//
// `WaitAny` waits for the first of several signals with an optional limit, the
// "whichever comes first" wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

namespace vumo {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

class Signal;

// Unregisters an `OnRaise` callback on destruction (or `Reset`). After it returns the
// callback is not running and will not run. Move-only.
class CallbackRegistration {
 public:
  CallbackRegistration() = default;
  CallbackRegistration(CallbackRegistration&& o) noexcept { *this = std::move(o); }
  CallbackRegistration& operator=(CallbackRegistration&& o) noexcept;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  ~CallbackRegistration() { Reset(); }
  void Reset();

  struct Entry;

 private:
  friend class Signal;
  std::shared_ptr<struct SignalState> state_;
  std::shared_ptr<Entry> entry_;
  std::list<std::shared_ptr<Entry>>::iterator it_;  // valid while entry_->listed
  bool active_ = false;
};

class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal. Returns true for the call that actually raised it.
  bool Raise();
  bool Raised() const { return raised_.load(std::memory_order_acquire); }

  void Wait() const;
  // True when raised before the limit passed.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // A descriptor that polls readable once raised. Created on first use, owned by the
  // signal, valid for its life.
  int Fd();

  // Runs `cb` once when raised; at once on this thread when already raised.
  [[nodiscard]] CallbackRegistration OnRaise(std::function<void()> cb);

 private:
  friend class CallbackRegistration;
  std::atomic<bool> raised_{false};
  std::shared_ptr<SignalState> state_;
};

// Waits until one of `signals` is raised or `limit` passes. Returns the index of a raised
// signal (the lowest raised index), or nullopt on timeout.
std::optional<size_t> WaitAny(std::span<Signal* const> signals,
                              std::optional<Duration> limit = std::nullopt);
inline std::optional<size_t> WaitAny(std::initializer_list<Signal*> signals,
                                     std::optional<Duration> limit = std::nullopt) {
  return WaitAny(std::span<Signal* const>(signals.begin(), signals.size()), limit);
}

}  // namespace vumo
