// The history as `vumo-node runs` reads it: newest first, filtered, from tables of this
// node and of earlier ones, never changing the file.
#include "apps/node/internal/store/history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vumo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "history_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string DbPath() const { return (dir_ / "vumo.db").string(); }

  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << msg;
    sqlite3_free(msg);
    sqlite3_close(db);
  }

  std::vector<RunRecord> Newest(const HistoryQuery& q) {
    auto h = History::Open(DbPath());
    EXPECT_TRUE(h.ok()) << h.error().message();
    if (!h.ok()) return {};
    auto rows = (*h)->Newest(q);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() ? *rows : std::vector<RunRecord>{};
  }

  static std::vector<std::string> Ids(const std::vector<RunRecord>& rows) {
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.RunID);
    return ids;
  }

  std::filesystem::path dir_;
  Context ctx_ = Context::Background();
};

// Rows come newest first, as admitted (not as their time texts sort), limited and
// filtered, with their cost; the store that writes them stays open meanwhile.
TEST_F(HistoryTest, NewestFirstFilteredAndLimitedBesideAnOpenStore) {
  auto s = Store::New("file:" + DbPath() + "?cache=shared&mode=rwc", observability::NopLogger());
  ASSERT_TRUE(s.ok()) << s.error().message();
  const char* statuses[] = {"completed", "failed", "completed", "running"};
  for (int i = 0; i < 4; ++i) {
    const std::string id = "r" + std::to_string(i);
    // The later runs carry earlier times: the order is the history's, not the clock's.
    RunRecord rec{.RunID = id,
                  .Adapter = "cli",
                  .Target = "claude",
                  .Status = "running",
                  .CreatedAt = Time{} + std::chrono::hours(24 * 365 * 50 - i)};
    ASSERT_FALSE((*s)->InsertRun(ctx_, rec));
    if (std::string(statuses[i]) != "running") {
      ASSERT_FALSE((*s)->CompleteRun(ctx_, id, statuses[i], i == 1 ? "exit status 1" : "",
                                     {.cpu_seconds = 0.5 * i, .usage_source = "words"}));
    }
  }
  EXPECT_THAT(Ids(Newest({})), ElementsAre("r3", "r2", "r1", "r0"));
  EXPECT_THAT(Ids(Newest({.limit = 2})), ElementsAre("r3", "r2"));
  EXPECT_THAT(Ids(Newest({.status = "completed"})), ElementsAre("r2", "r0"));
  EXPECT_THAT(Ids(Newest({.status = "rejected"})), ElementsAre());
  auto rows = Newest({.status = "failed"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Error, "exit status 1");
  EXPECT_EQ(rows[0].Cost.cpu_seconds, 0.5);
  EXPECT_EQ(rows[0].Cost.usage_source, "words");
  EXPECT_TRUE(rows[0].CompletedAt.has_value());
  rows = Newest({.status = "running"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].CompletedAt.has_value());
  EXPECT_FALSE(rows[0].Cost.cpu_seconds.has_value());
}

// A table of the first node (a `model` column, no session, no cost) is read as it is: the
// reader fills in what it lacks and leaves the file unchanged.
TEST_F(HistoryTest, ReadsAnEarlierNodesTableWithoutChangingIt) {
  Exec(
      "CREATE TABLE runs (run_id TEXT PRIMARY KEY, adapter TEXT NOT NULL, model TEXT NOT NULL, "
      "status TEXT NOT NULL DEFAULT 'running', created_at DATETIME NOT NULL, "
      "completed_at DATETIME, error TEXT);"
      "INSERT INTO runs (run_id, adapter, model, status, created_at, completed_at, error) VALUES "
      "('old', 'ollama', 'llama3', 'completed', '2023-05-06 07:08:09 +0000 UTC', "
      "'2023-05-06 07:08:10.5 +0000 UTC', '')");
  const auto size = std::filesystem::file_size(DbPath());
  auto rows = Newest({});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Target, "llama3");
  EXPECT_EQ(rows[0].SessionID, "default");
  EXPECT_FALSE(rows[0].Cost.usage.has_value());
  ASSERT_TRUE(rows[0].CompletedAt.has_value());
  EXPECT_EQ(*rows[0].CompletedAt - rows[0].CreatedAt, std::chrono::milliseconds(1500));
  EXPECT_EQ(std::filesystem::file_size(DbPath()), size);
  EXPECT_FALSE(std::filesystem::exists(DbPath() + "-journal"));
}

TEST_F(HistoryTest, NoHistoryAndOtherFiles) {
  auto h = History::Open(DbPath());
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().Is(ErrNoHistory()));
  EXPECT_EQ(h.error().message(), "no run history: " + DbPath() + " does not exist");
  EXPECT_FALSE(std::filesystem::exists(DbPath()));  // a read never creates the file

  std::ofstream(DbPath()).close();  // an empty file: SQLite's empty database
  h = History::Open(DbPath());
  ASSERT_TRUE(h.ok()) << h.error().message();
  auto rows = (*h)->Newest({});
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().Is(ErrNoHistory()));

  std::filesystem::remove(DbPath());
  std::ofstream(DbPath()) << std::string(4096, 'x');
  h = History::Open(DbPath());
  rows = h.ok() ? (*h)->Newest({}) : Result<std::vector<RunRecord>>(h.error());
  ASSERT_FALSE(rows.ok());
  EXPECT_THAT(rows.error().message(), HasSubstr("file is not a database"));

  h = History::Open(dir_.string());
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(), "open " + dir_.string() + ": is a directory");
}

}  // namespace
}  // namespace vumo::store
