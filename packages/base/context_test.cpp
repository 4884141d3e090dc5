/*
 * Checks the base library's errors, contexts, signals, bounded queue, timers and one-time calls,
 * mostly by making one thread wait while another ends the wait. Where timing matters, a lower
 * bound is exact, while an upper bound is far larger than the expected delay, so a slow machine
 * does not fail a correct run. Short sleeps let the other side reach its wait first. The context
 * tests also cover signals and queues from the outside, since a context ends by raising its done
 * signal and a queue wait accepts that same signal.
 */
#include "packages/base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "packages/base/bounded_queue.h"
#include "packages/base/error.h"
#include "packages/base/result.h"
#include "packages/base/timer.h"

namespace vumo {
namespace {

using namespace std::chrono_literals;

// Whether `fd` polls readable within `ms`.
bool PollReadable(int fd, int ms) {
  // With `ms` 0 this only samples the state. A timeout (0) and an error (-1) both answer false,
  // and so does a descriptor that reports only an error or hang-up, because POLLIN itself must be
  // set.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

TEST(ErrorTest, WrapKeepsChainAndText) {
  Error sentinel = Error::New("run cancelled");
  Error wrapped = Wrap(Wrap(sentinel, "cli adapter"), "node");
  EXPECT_EQ(wrapped.message(), "node: cli adapter: run cancelled");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("run cancelled")));  // identity, not text
  EXPECT_FALSE(Error().Is(sentinel));
  EXPECT_TRUE(Error().ok());
  // Wrapf's text is the whole message: the cause appears once here because it is passed as an
  // argument, whereas Wrap adds it by itself. The sentinel still has to be found in the chain.
  Error formatted = Wrapf(sentinel, "transport: invalid port {}: {}", "\"x\"", sentinel.message());
  EXPECT_EQ(formatted.message(), "transport: invalid port \"x\": run cancelled");
  EXPECT_TRUE(formatted.Is(sentinel));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Errorf("bad {}", 1);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad 1");
}

// The cancel travels down through the done signals: each parent's raise runs the child's callback,
// which copies the parent's error and cancels the child in turn. This happens inside
// `cancel_parent()`, so the checks after it need no wait, and the grandchild reports the cancel,
// not its own one-hour deadline.
TEST(ContextTest, CancelReachesChildrenAndReportsReason) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().ok());
  cancel_parent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  cancel_child();  // idempotent, keeps the first reason
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
}

TEST(ContextTest, ChildCancelDoesNotReachParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlineFiresOnTimeAndNotEarly) {
  // Read before the context computes its deadline, so that deadline is no earlier than `start` +
  // 150 ms and the lower bound below needs no tolerance.
  auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 150ms);
  // A short wait that ends before the deadline sees the context still undone; one that
  // ends after it (on a loaded machine) tells nothing about earliness.
  const bool doneEarly = ctx.WaitFor(50ms);
  if (Clock::now() - start < 150ms) {
    EXPECT_FALSE(doneEarly);
  }
  EXPECT_TRUE(ctx.WaitFor(30s));  // a lost timer waits it all out and answers false
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
}

// The child asks for an hour but takes the parent's 100 ms, the earlier of the two. As the
// resulting deadline is not the one it asked for, it schedules no timer of its own: it ends
// through the parent's callback and inherits the parent's error.
TEST(ContextTest, ChildKeepsEarlierParentDeadline) {
  auto [parent, cp] = Context::WithTimeout(Context::Background(), 100ms);
  auto [child, cc] = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(2s));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
}

// A deadline already behind the clock is handled inside WithDeadline, which cancels before
// returning and never involves the scheduler thread. Done can therefore be checked at once.
TEST(ContextTest, PastDeadlineEndsAtOnce) {
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded()));
}

TEST(ContextTest, FdWakesPollOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Taken before the cancel, so the raise must make an already open descriptor readable. The next
  // test covers the opposite order.
  int fd = ctx.Fd();
  EXPECT_FALSE(PollReadable(fd, 0));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  EXPECT_TRUE(PollReadable(fd, 2000));
  t.join();
  // Stays readable: every later poll sees the end too.
  EXPECT_TRUE(PollReadable(fd, 0));
}

TEST(ContextTest, FdMadeAfterCancelIsReadable) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(PollReadable(ctx.Fd(), 0));
}

TEST(ContextTest, OnDoneRunsOnceAndUnregisters) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  int dropped_calls = 0;
  auto reg = ctx.OnDone([&] { ++calls; });
  {
    // The registration ends with this block, before the cancel, which must leave its callback
    // uncalled. `reg` above stays in scope and so keeps its callback registered.
    auto dropped = ctx.OnDone([&] { ++dropped_calls; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);
  int late = 0;
  auto late_reg = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // already ended: runs at once
}

TEST(ContextTest, BackgroundNeverEnds) {
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().WaitFor(10ms));
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

TEST(ContextTest, SleepContextEndsEarlyOnCancel) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto start = Clock::now();
  Error err = SleepContext(ctx, 60s);
  EXPECT_LT(Clock::now() - start, 30s);  // a sleep that ignored the deadline takes all 60 s
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(SleepContext(Context::Background(), 1ms).ok());
}

TEST(SignalTest, WaitAnyReturnsFirstRaisedOrTimesOut) {
  Signal a, b;
  EXPECT_EQ(WaitAny({&a, &b}, 20ms), std::nullopt);
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    b.Raise();
  });
  // The answer is the signal's position in the list: 1 stands for `b`.
  EXPECT_EQ(WaitAny({&a, &b}), std::optional<size_t>(1));
  t.join();
  EXPECT_TRUE(b.Raised());
  EXPECT_FALSE(b.Raise());  // only the first raise counts
}

TEST(SignalTest, CallbackMayDropItsOwnRegistration) {
  // Shared with the raising thread, which a deadlock would leave blocked for good.
  struct state {
    Signal s, ran, returned;
    CallbackRegistration reg;
  };
  auto st = std::make_shared<state>();
  // Captures a raw pointer because the callback is held by a signal inside the state: a shared_ptr
  // here would make the state own itself and never be freed.
  st->reg = st->s.OnRaise([raw = st.get()] {
    raw->reg.Reset();
    raw->ran.Raise();
  });
  std::thread raiser([st] {
    st->s.Raise();
    st->returned.Raise();
  });
  if (!st->returned.WaitFor(30s)) {
    // Joining would hang along with the stuck thread. Once detached, it still has its own `st` to
    // keep the state alive.
    raiser.detach();
    FAIL() << "Raise deadlocked on a callback that drops its own registration";
  }
  raiser.join();
  EXPECT_TRUE(st->ran.Raised());
}

TEST(BoundedQueueTest, PushWaitsForRoomAndPopsInOrder) {
  BoundedQueue<int> q(2);
  ASSERT_EQ(q.Push(1), QueueStatus::kOk);
  ASSERT_EQ(q.Push(2), QueueStatus::kOk);
  EXPECT_FALSE(q.TryPush(3));
  // The timed-out 3 must not be queued, or the final pops would not read 2 and then 3.
  EXPECT_EQ(q.Push(3, {}, 20ms), QueueStatus::kTimeout);
  std::thread consumer([&] {
    std::this_thread::sleep_for(30ms);
    int v = 0;
    EXPECT_EQ(q.Pop(v), QueueStatus::kOk);
    EXPECT_EQ(v, 1);
  });
  EXPECT_EQ(q.Push(3), QueueStatus::kOk);  // unblocked by the consumer
  consumer.join();
  int v = 0;
  ASSERT_EQ(q.Pop(v), QueueStatus::kOk);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(q.Pop(v), QueueStatus::kOk);
  EXPECT_EQ(v, 3);
}

TEST(BoundedQueueTest, CloseKeepsQueuedItemsAndWakesWaiters) {
  BoundedQueue<int> q(1);
  ASSERT_EQ(q.Push(1), QueueStatus::kOk);
  // The result does not depend on the sleep below: a push that starts after the close finds the
  // queue closed and gets the same status.
  std::thread pusher([&] { EXPECT_EQ(q.Push(2), QueueStatus::kClosed); });
  std::this_thread::sleep_for(20ms);
  q.Close();
  pusher.join();
  int v = 0;
  EXPECT_EQ(q.Pop(v), QueueStatus::kOk);  // not lost by the close
  EXPECT_EQ(v, 1);
  EXPECT_EQ(q.Pop(v), QueueStatus::kClosed);
  EXPECT_FALSE(q.TryPush(3));
}

TEST(BoundedQueueTest, AbortSignalEndsBlockedPushAndPop) {
  BoundedQueue<int> q(1);
  ASSERT_EQ(q.Push(1), QueueStatus::kOk);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  EXPECT_EQ(q.Push(2, {&ctx.DoneSignal()}), QueueStatus::kAborted);
  t.join();
  EXPECT_EQ(q.Size(), 1u);  // the refused item was not queued
  BoundedQueue<int> empty(1);
  int v = 0;
  // The signal is already raised, so this returns on the first check without sleeping. Readiness
  // is tested before the signals, so a queued item would have been popped instead.
  EXPECT_EQ(empty.Pop(v, {&ctx.DoneSignal()}), QueueStatus::kAborted);
}

TEST(BoundedQueueTest, ManyProducersLoseNothing) {
  BoundedQueue<int> q(4);
  constexpr int kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(q.Push(1), QueueStatus::kOk);
    });
  }
  long sum = 0;
  int v = 0;
  // Takes exactly the 8000 items pushed (4 x 2000) through a queue of 4. A lost item would leave
  // the last Pop waiting without limit.
  for (int i = 0; i < 4 * kPerProducer; ++i) {
    ASSERT_EQ(q.Pop(v), QueueStatus::kOk);
    sum += v;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 4 * kPerProducer);
}

TEST(OneShotTimerTest, FiresOnceAfterDelay) {
  Signal fired, firedAgain;
  std::atomic<int> count{0};
  OneShotTimer timer([&] { (++count == 1 ? fired : firedAgain).Raise(); });
  auto start = Clock::now();
  timer.Reset(50ms);
  ASSERT_TRUE(fired.WaitFor(30s));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(firedAgain.WaitFor(200ms));  // a timer that re-armed itself fires again by then
  EXPECT_EQ(count.load(), 1);
}

TEST(OneShotTimerTest, ResetPostponesAndStopCancels) {
  std::atomic<int> count{0};
  Signal fired;
  OneShotTimer timer([&] {
    ++count;
    fired.Raise();
  });
  // Postponed: re-armed for an hour, the first arming's 50 ms never fires.
  timer.Reset(50ms);
  timer.Reset(1h);
  EXPECT_FALSE(fired.WaitFor(300ms));
  EXPECT_TRUE(timer.Stop());
  EXPECT_FALSE(timer.Stop());
  // Brought forward: re-armed for less, it fires then.
  timer.Reset(1h);
  timer.Reset(1ms);
  ASSERT_TRUE(fired.WaitFor(30s));
  EXPECT_FALSE(timer.Stop());  // nothing pending once fired
  EXPECT_EQ(count.load(), 1);

  // Stop answers whether a firing was pending, and a firing it cancels never comes:
  // whichever way the race with a short arming falls, the callback runs exactly when Stop
  // said nothing was pending.
  for (int i = 0; i < 20; ++i) {
    std::atomic<int> runs{0};
    Signal ran;
    // Declared after `runs` and `ran`, so it is destroyed before the two objects its callback
    // uses.
    OneShotTimer raced([&] {
      ++runs;
      ran.Raise();
    });
    raced.Reset(std::chrono::milliseconds(i));
    const bool cancelled = raced.Stop();
    // 100 ms outlasts the longest arming (19 ms), so a firing that came despite Stop would show up
    // here.
    EXPECT_EQ(ran.WaitFor(cancelled ? 100ms : 30s), !cancelled) << i << " ms";
    EXPECT_EQ(runs.load(), cancelled ? 0 : 1) << i << " ms";
  }
}

TEST(OneShotTimerTest, CallbackMayRearmItsOwnTimer) {
  std::atomic<int> count{0};
  Signal third;
  // Declared empty first so that the callback can capture the pointer by reference and reach the
  // timer through it once it fires. One outer arming and two from the callback make three runs.
  std::unique_ptr<OneShotTimer> timer;
  timer = std::make_unique<OneShotTimer>([&] {
    if (++count < 3) {
      timer->Reset(5ms);
    } else {
      third.Raise();
    }
  });
  timer->Reset(5ms);
  EXPECT_TRUE(third.WaitFor(2s));
  timer.reset();
  EXPECT_EQ(count.load(), 3);
}

TEST(OnceTest, ConcurrentCallersWaitForTheFirst) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      once.Do([&] {
        std::this_thread::sleep_for(30ms);
        ++runs;
        // Set last, after the sleep, so a caller that returned while the first was still running
        // would read false.
        finished = true;
      });
      EXPECT_TRUE(finished.load());  // nobody returns before the first call ended
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace vumo
