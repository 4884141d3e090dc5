// permitManager: a concurrency limit as a lock-free counter of permits held. Admission
// takes a permit with tryAcquire and the run gives it back with release when it ends.
// Safe for concurrent use; never blocks.
#pragma once

#include <atomic>
#include <cstdint>

namespace vumo::node {

class permitManager {
 public:
  // A limit of 0 or less means no limit; the permits held are still counted.
  explicit permitManager(int32_t limit) : limit_(limit) {}
  permitManager(const permitManager&) = delete;
  permitManager& operator=(const permitManager&) = delete;

  // Takes a permit when fewer than the limit are held; false when none is free.
  bool tryAcquire() {
    if (limit_ <= 0) {
      active_.fetch_add(1, std::memory_order_acq_rel);
      return true;
    }
    int32_t seen = active_.load(std::memory_order_acquire);
    // A lost race reloads `seen` and checks the limit again, so the count never passes it.
    while (seen < limit_) {
      if (active_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

  // Gives back a permit taken by tryAcquire.
  void release() { active_.fetch_sub(1, std::memory_order_acq_rel); }

  int32_t activeCount() const { return active_.load(std::memory_order_acquire); }
  int32_t limit() const { return limit_; }

 private:
  const int32_t limit_;
  std::atomic<int32_t> active_{0};
};

}  // namespace vumo::node
