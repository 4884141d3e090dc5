// The session table: one start per key however many runs ask for it at once, a stop that
// overtakes a start, and the "require_existing" and "default" rules every executor shares.
#include "apps/node/internal/adapters/cli/session_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vumo::adapters::cli {
namespace {

struct fakeSession {
  sessionKey key;
  std::atomic<int> closed{0};
};
using table = sessionTable<fakeSession>;

runtime::ExecutionSpec runOf(const std::string& target, const std::string& sessionID,
                             const char* mode = runtime::kSessionModeCreateIfMissing) {
  return {.target = target, .session_id = sessionID, .session_mode = mode};
}

// A start that tells when it has begun and finishes only when released.
struct gatedStart {
  Signal entered, release;
  std::atomic<int> calls{0};

  table::StartFunc func() {
    return [this](const sessionKey& key) -> Result<std::shared_ptr<fakeSession>> {
      calls++;
      entered.Raise();
      release.Wait();
      auto s = std::make_shared<fakeSession>();
      s->key = key;
      return s;
    };
  }
};

table newTable() {
  return table("persistent", "no persistent session", [](fakeSession& s) { s.closed++; });
}

TEST(SessionTableTest, RunsOfAStartingKeyWaitForThatStartAndShareIt) {
  table t = newTable();
  gatedStart start;
  Result<std::shared_ptr<fakeSession>> first = Error::New("not run");
  std::jthread starter(
      [&] { first = t.findOrStart(Context::Background(), runOf("a", ""), start.func()); });
  start.entered.Wait();

  // A run whose context has ended gives up waiting; it does not start a second session.
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto gaveUp = t.findOrStart(ended, runOf("a", ""), start.func());
  ASSERT_FALSE(gaveUp.ok());
  EXPECT_EQ(gaveUp.error().message(), "context canceled");
  // A "require_existing" run of a starting key waits too, rather than failing.
  std::vector<Result<std::shared_ptr<fakeSession>>> waiters(4, Error::New("not run"));
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < waiters.size(); i++) {
      const char* mode =
          i == 0 ? runtime::kSessionModeRequireExisting : runtime::kSessionModeCreateIfMissing;
      threads.emplace_back([&, i, mode] {
        waiters[i] = t.findOrStart(Context::Background(), runOf("a", "", mode), start.func());
      });
    }
    start.release.Raise();
  }
  starter.join();

  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(start.calls, 1);
  for (auto& w : waiters) {
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_EQ(w->get(), first->get());
  }
  EXPECT_EQ(t.find(sessionKey::of("a", "")), *first);
  ASSERT_EQ(t.list().size(), 1u);
  EXPECT_EQ(t.list()[0].label(), "persistent:a/default");
}

TEST(SessionTableTest, AStopDuringAStartClosesTheNewSession) {
  table t = newTable();
  gatedStart start;
  Result<std::shared_ptr<fakeSession>> first = Error::New("not run");
  std::jthread starter(
      [&] { first = t.findOrStart(Context::Background(), runOf("a", "s"), start.func()); });
  start.entered.Wait();
  auto other = std::make_shared<fakeSession>();
  t.put(sessionKey::of("b", ""), other);

  table::Map taken = t.takeAll();
  start.release.Raise();
  starter.join();

  ASSERT_EQ(taken.size(), 1u);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "cli adapter: sessions stopped while target \"a\" started");
  EXPECT_EQ(t.find(sessionKey::of("a", "s")), nullptr);
  EXPECT_TRUE(t.list().empty());
  // The next run of the key starts afresh.
  auto again = t.findOrStart(Context::Background(), runOf("a", "s"), start.func());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(start.calls, 2);
  EXPECT_EQ((*again)->closed, 0);
}

TEST(SessionTableTest, KeysAndRemoval) {
  table t = newTable();
  // "require_existing" without a session fails naming the session "default".
  auto missing =
      t.findOrStart(Context::Background(), runOf("a", "", runtime::kSessionModeRequireExisting),
                    [](const sessionKey&) -> Result<std::shared_ptr<fakeSession>> {
                      ADD_FAILURE() << "started";
                      return Error::New("started");
                    });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "cli adapter: no persistent session for target \"a\" session \"default\"");

  auto older = std::make_shared<fakeSession>(), newer = std::make_shared<fakeSession>();
  t.put(sessionKey::of("a", "default"), older);
  EXPECT_EQ(t.find(sessionKey::of("a", "")), older);
  // Removing a session that was replaced leaves the newer one.
  t.put(sessionKey::of("a", ""), newer);
  t.remove(sessionKey::of("a", ""), older.get());
  EXPECT_TRUE(t.holds(sessionKey::of("a", ""), newer.get()));
  t.remove(sessionKey::of("a", ""), newer.get());
  EXPECT_EQ(t.take(sessionKey::of("a", "")), nullptr);
}

}  // namespace
}  // namespace vumo::adapters::cli
