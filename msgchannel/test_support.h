// Helpers shared by the channel's tests (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "packages/base/signal.h"

namespace vumo::msgchannel::testing {

// Runs `fn` and aborts the test program if it has not returned within `limit`: a
// deadlock then fails the suite instead of hanging it.
inline void WithinTime(std::chrono::milliseconds limit, const std::function<void()>& fn) {
  Signal done;
  std::thread t([&] {
    fn();
    done.Raise();
  });
  if (!done.WaitFor(limit)) {
    std::fprintf(stderr, "%s: still running after %lld ms: deadlock\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  t.join();
}

// A counter that tests wait on.
class Counter {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    cv_.notify_all();
  }
  int Get() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // True when the count reached `n` within `limit`.
  bool WaitFor(int n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace vumo::msgchannel::testing
