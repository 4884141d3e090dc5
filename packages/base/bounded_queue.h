// BoundedQueue<T>: a FIFO of fixed capacity with close, for back-pressure between tasks.
// Safe for concurrent use by any number of producers and consumers.
//
// Blocking operations take the signals that end the wait early ("whichever comes first"):
// a push waits for room, a pop for an item, each unless the queue is closed or one of the
// given signals (a context's DoneSignal, a "closed" flag) is raised first.
// Closing keeps the items already queued: consumers still pop them, then see the end.
#pragma once

#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "packages/base/signal.h"

namespace vumo {

enum class QueueStatus {
  kOk,       // the item was queued / popped
  kClosed,   // the queue was closed (push), or closed and empty (pop)
  kAborted,  // one of the given signals was raised first
  kTimeout,  // the limit passed first
};

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then queues `item`. On any other outcome the item is not queued.
  QueueStatus Push(T item, std::initializer_list<Signal*> abort = {},
                   std::optional<Duration> limit = std::nullopt) {
    return Wait(
        not_full_, abort, limit, [&] { return closed_ || items_.size() < capacity_; },
        [&]() -> QueueStatus {
          if (closed_) return QueueStatus::kClosed;
          items_.push_back(std::move(item));
          not_empty_.notify_one();
          return QueueStatus::kOk;
        });
  }

  // Queues without waiting; false when full or closed.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item. kClosed only once the queue is closed and empty.
  QueueStatus Pop(T& out, std::initializer_list<Signal*> abort = {},
                  std::optional<Duration> limit = std::nullopt) {
    return Wait(
        not_empty_, abort, limit, [&] { return closed_ || !items_.empty(); },
        [&]() -> QueueStatus {
          if (items_.empty()) return QueueStatus::kClosed;
          out = std::move(items_.front());
          items_.pop_front();
          not_full_.notify_one();
          return QueueStatus::kOk;
        });
  }

  // Pops without waiting.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T out = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return out;
  }

  // Takes everything queued now.
  std::vector<T> Drain() {
    std::lock_guard lock(mu_);
    std::vector<T> out(std::make_move_iterator(items_.begin()),
                       std::make_move_iterator(items_.end()));
    items_.clear();
    not_full_.notify_all();
    return out;
  }

  // Refuses further pushes and wakes every waiter. Queued items stay poppable.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  template <typename Ready, typename Act>
  QueueStatus Wait(std::condition_variable& cv, std::initializer_list<Signal*> abort,
                   std::optional<Duration> limit, Ready ready, Act act) {
    auto aborted = [&] {
      for (Signal* s : abort) {
        if (s && s->Raised()) return true;
      }
      return false;
    };
    // Wake this queue's waiters when an abort signal is raised. The callback takes the
    // queue lock before notifying, so the raise cannot slip between a waiter's check of
    // the signal and its sleep.
    std::vector<CallbackRegistration> regs;
    {
      std::unique_lock lock(mu_);
      if (ready()) return act();
      if (aborted()) return QueueStatus::kAborted;
      if (limit && *limit <= Duration::zero()) return QueueStatus::kTimeout;
    }
    regs.reserve(abort.size());
    for (Signal* s : abort) {
      if (s)
        regs.push_back(s->OnRaise([this] {
          std::lock_guard lock(mu_);
          not_empty_.notify_all();
          not_full_.notify_all();
        }));
    }
    std::unique_lock lock(mu_);
    auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
    for (;;) {
      if (ready()) return act();
      if (aborted()) return QueueStatus::kAborted;
      if (deadline && Clock::now() >= *deadline) return QueueStatus::kTimeout;
      if (deadline) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
  }

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  const size_t capacity_;
  bool closed_ = false;
};

// The receiving side of a BoundedQueue: what an owner hands its consumers so that they can
// take items but neither push nor close. A cheap handle; the queue must outlive it.
template <typename T>
class QueueReceiver {
 public:
  explicit QueueReceiver(BoundedQueue<T>& q) : q_(&q) {}

  QueueStatus Pop(T& out, std::initializer_list<Signal*> abort = {},
                  std::optional<Duration> limit = std::nullopt) {
    return q_->Pop(out, abort, limit);
  }
  std::optional<T> TryPop() { return q_->TryPop(); }
  std::vector<T> Drain() { return q_->Drain(); }
  bool Closed() const { return q_->Closed(); }
  size_t Size() const { return q_->Size(); }
  size_t Capacity() const { return q_->Capacity(); }

 private:
  BoundedQueue<T>* q_;
};

}  // namespace vumo
