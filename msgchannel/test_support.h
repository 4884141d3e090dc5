// Helpers shared by the channel's tests (header only; not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "msgchannel/communicator.h"
#include "msgchannel/packets/message_common.pb.h"
#include "packages/base/signal.h"

namespace vumo::msgchannel::testing {

inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

inline TestData Data(int index, std::string message = "") {
  TestData d;
  d.set_index(index);
  d.set_message(std::move(message));
  return d;
}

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

// A TestData listener that sends a message of its own from the receive task: the listener
// that is blocked in a send when the channel closes.
class SendingListener {
 public:
  explicit SendingListener(Communicator& c) {
    AddListenerTyped<TestData>(c, [this, &c](const TestData&) {
      sending_.Raise();
      result_.set_value(c.Send(Data(2, "from listener")));
    });
  }
  // True once the listener has begun its send.
  bool WaitSending() { return sending_.WaitFor(std::chrono::seconds(5)); }
  // What the send returned, once it has returned.
  Error Result() { return result_.get_future().get(); }

 private:
  Signal sending_;
  std::promise<Error> result_;
};

}  // namespace vumo::msgchannel::testing
