// Context: cancellation and deadlines as a tree. A context ends when it is cancelled,
// when its deadline passes, or when its parent ends; once ended it stays ended and `Err`
// says why ("context canceled" or "context deadline exceeded", the sentinels
// `ErrCanceled()` and `ErrDeadlineExceeded()`).
//
// A Context is a cheap, copyable handle; copies share one state. Safe for concurrent
// use. Waiting on a context: `WaitFor`/`WaitUntil`, `Fd()` for poll, `OnDone` for a
// callback, or `DoneSignal()` with `WaitAny` and the bounded queues.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "packages/base/error.h"
#include "packages/base/signal.h"

namespace vumo {

// Ends the context it came with (with "context canceled"). Idempotent; callable from
// any thread; it keeps the context's state alive, so it may outlive every Context copy.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root: never cancelled, no deadline. Also what "a context that is never
  // cancelled" means everywhere in the node.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // Ends with "context deadline exceeded" at `deadline` (or earlier, with its parent).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
    return WithDeadline(parent, Clock::now() + d);
  }

  bool Done() const;
  // Success while the context is live; the reason once it has ended.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // True when the context ended before `d` passed.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Readable once the context has ended; owned by the context's state.
  int Fd() const;
  // Runs `cb` once when the context ends (at once if it already has).
  [[nodiscard]] CallbackRegistration OnDone(std::function<void()> cb) const;
  // The signal raised when the context ends, for WaitAny and queue waits.
  Signal& DoneSignal() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Sleeps for `d` unless `ctx` ends first; returns ctx.Err() in that case.
Error SleepContext(const Context& ctx, Duration d);

}  // namespace vumo
