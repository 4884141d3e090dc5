// InboundQueue<T>: the received messages waiting for the communicator's receive task.
//
// One consumer (the receive task) takes everything queued at once, so a burst of frames
// costs it one wake-up rather than one per frame. Producers (the read task, the gateway's
// tasks) append one message or a batch under one lock acquisition and wake the consumer
// only when it is actually asleep: a consumer already awake picks the new entries up on
// its next take without a futex call. At most `capacity` entries are queued; a producer
// waits for room, so a slow listener holds the reader back instead of growing memory.
// Close refuses further entries and wakes everyone; what is queued stays to be taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace vumo::msgchannel {

template <typename T>
class InboundQueue {
 public:
  explicit InboundQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {
    items_.reserve(capacity_);
  }
  InboundQueue(const InboundQueue&) = delete;
  InboundQueue& operator=(const InboundQueue&) = delete;

  // Appends `item`, waiting for room. False (not queued) once closed.
  bool Push(T&& item) {
    T* first = &item;
    return PushRange(first, first + 1);
  }

  // Appends `items` in order, waiting for room as often as needed, and empties `items`.
  // False once closed; the entries not yet queued by then are dropped.
  bool PushAll(std::vector<T>& items) {
    bool ok = PushRange(items.data(), items.data() + items.size());
    items.clear();
    return ok;
  }

  // Waits until something is queued or the queue is closed, then moves everything queued
  // into `out` (emptied first). False only once the queue is closed and empty.
  bool TakeAll(std::vector<T>& out) {
    out.clear();
    std::unique_lock lock(mu_);
    while (items_.empty() && !closed_) {
      consumerAsleep_ = true;
      notEmpty_.wait(lock);
    }
    consumerAsleep_ = false;
    if (items_.empty()) return false;
    const bool wasFull = items_.size() >= capacity_;
    out.swap(items_);
    if (items_.capacity() < capacity_) items_.reserve(capacity_);
    if (wasFull && producersWaiting_ > 0) {
      lock.unlock();
      notFull_.notify_all();
    }
    return true;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  bool PushRange(T* it, T* end) {
    std::unique_lock lock(mu_);
    while (it != end) {
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        wakeConsumer(lock);
        ++producersWaiting_;
        notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        --producersWaiting_;
        continue;
      }
      for (; it != end && items_.size() < capacity_; ++it) items_.push_back(std::move(*it));
    }
    const bool wake = std::exchange(consumerAsleep_, false);
    lock.unlock();
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Wakes the consumer if it sleeps (once per sleep, however many entries follow), with
  // the lock released around the notification.
  void wakeConsumer(std::unique_lock<std::mutex>& lock) {
    if (!std::exchange(consumerAsleep_, false)) return;
    lock.unlock();
    notEmpty_.notify_one();
    lock.lock();
  }

  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::vector<T> items_;
  const size_t capacity_;
  bool closed_ = false;
  bool consumerAsleep_ = false;
  int producersWaiting_ = 0;
};

}  // namespace vumo::msgchannel
