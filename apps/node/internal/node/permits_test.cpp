#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "apps/node/internal/node/permit_manager.h"
#include "apps/node/internal/node/run_manager.h"

namespace vumo::node {
namespace {

// Many tasks racing for few permits: the count never passes the limit, and every permit
// taken is given back.
TEST(PermitManagerTest, RacingTasksNeverExceedTheLimit) {
  permitManager permits(3);
  std::atomic<int> holders{0};
  std::atomic<int> maxHolders{0};
  std::atomic<int> granted{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!permits.tryAcquire()) continue;
        granted.fetch_add(1);
        int now = holders.fetch_add(1) + 1;
        int seen = maxHolders.load();
        while (now > seen && !maxHolders.compare_exchange_weak(seen, now)) {
        }
        holders.fetch_sub(1);
        permits.release();
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_LE(maxHolders.load(), 3);
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(permits.activeCount(), 0);
}

TEST(PermitManagerTest, LimitAndUnlimited) {
  permitManager one(1);
  EXPECT_TRUE(one.tryAcquire());
  EXPECT_FALSE(one.tryAcquire());
  EXPECT_EQ(one.activeCount(), 1);
  one.release();
  EXPECT_TRUE(one.tryAcquire());

  // No limit still counts the permits held.
  for (int32_t limit : {0, -5}) {
    permitManager unlimited(limit);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(unlimited.tryAcquire());
    EXPECT_EQ(unlimited.activeCount(), 100);
  }
}

std::shared_ptr<runHandle> Handle(const std::string& id, std::atomic<int>* cancels) {
  auto h = std::make_shared<runHandle>();
  h->runID = id;
  h->cancel = [cancels] { cancels->fetch_add(1); };
  return h;
}

TEST(RunManagerTest, CancelFindsActiveRunsOnly) {
  runManager runs;
  std::atomic<int> cancels{0};
  auto a = Handle("a", &cancels);
  runs.register_(a);
  EXPECT_FALSE(runs.cancelRun("unknown"));
  EXPECT_TRUE(runs.cancelRun("a"));
  EXPECT_EQ(cancels.load(), 1);
  runs.deregister("a", a.get());
  EXPECT_FALSE(runs.cancelRun("a"));
  EXPECT_EQ(runs.size(), 0u);
}

// A second run with the same id replaces the first's handle; when the first ends it must
// not take the second's handle with it, or the second could no longer be cancelled.
TEST(RunManagerTest, FirstRunEndingKeepsTheReplacingHandle) {
  runManager runs;
  std::atomic<int> firstCancels{0};
  std::atomic<int> secondCancels{0};
  auto first = Handle("dup", &firstCancels);
  auto second = Handle("dup", &secondCancels);
  runs.register_(first);
  runs.register_(second);
  runs.deregister("dup", first.get());
  EXPECT_TRUE(runs.cancelRun("dup"));
  EXPECT_EQ(firstCancels.load(), 0);
  EXPECT_EQ(secondCancels.load(), 1);
  runs.deregister("dup", second.get());
  EXPECT_EQ(runs.size(), 0u);
}

}  // namespace
}  // namespace vumo::node
