/*
 * Drives a Store through its public calls on a real SQLite file in a temporary directory made for
 * each test, and checks the outcome from two sides: what GetRun returns, and what a separate raw
 * connection reads from the same file. That raw connection also prepares the ground, by planting
 * an older table before the store opens or by holding a write lock while the store works. An error
 * value tests true when it carries an error, so `ASSERT_FALSE(s->InsertRun(...))` means the write
 * succeeded. The TimeFormat tests at the end need no database and check the text form in which
 * times are stored.
 */
#include "apps/node/internal/store/store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace vumo::store {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds the clock parts to midnight of the date. `sys_days` counts days in UTC, so the result does
// not depend on the machine's time zone, and dates before 1970 work as negative counts.
Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = {}) {
  return Time{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

// A second, plain connection to the database file, as an operator's sqlite3 shell or an
// older node would have.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    // sqlite3_open creates the file if it is missing, which lets the migration tests plant an
    // older table before a Store has touched the path. The check is an EXPECT because a
    // constructor cannot use the returning ASSERT forms.
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  // Tests that prepare a file put the RawDb in a block of its own, so that this close happens
  // before the store opens the file.
  ~RawDb() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    // A failing ASSERT returns from Exec alone: the failure is recorded, but the calling test goes
    // on with its next line.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << msg;
  }
  // Every value of the query's rows as text ("NULL" for a null), row after row.
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    // If the SQL does not compile, `st` stays null; stepping a null statement yields no row and
    // finalizing it does nothing, so the caller gets an empty result beside the recorded failure.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_);
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto& row = rows.emplace_back();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // SQLite converts each value to text here, so an INTEGER reads as "3" and a REAL holding 2
        // as "2.0"; expected values have to be written in that form. The pointer is valid until
        // the next step, hence the copy into `row`.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        row.emplace_back(p ? p : "NULL");
      }
    }
    sqlite3_finalize(st);
    return rows;
  }
  // The column names of `runs` in table order.
  std::vector<std::string> Columns() {
    std::vector<std::string> names;
    // A table_info row is index, name, type, not-null flag, default and primary-key position, so
    // element 1 is the name.
    for (auto& row : Query("PRAGMA table_info(runs)")) names.push_back(row[1]);
    return names;
  }

 private:
  sqlite3* db_ = nullptr;
};

// GoogleTest builds a new fixture for each test, so no history file, lock or row passes from one
// test to another.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place. It therefore needs the string's own
    // mutable buffer, and `dir_` may take the name only after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Runs after the test body has returned, when stores and raw connections held as its locals are
  // already closed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string DbPath() const { return (dir_ / "vumo.db").string(); }
  // `mode=rwc` makes SQLite create a missing file, so a test starts from nothing or from whatever
  // a RawDb left at the same path.
  std::string Dsn() const { return "file:" + DbPath() + "?cache=shared&mode=rwc"; }

  std::shared_ptr<Store> Open() {
    auto s = Store::New(Dsn(), observability::NopLogger());
    EXPECT_TRUE(s.ok()) << s.error().message();
    // A failed open is recorded and yields null. Tests that dereference the result directly rely
    // on the open succeeding; the migration tests assert it first.
    return s.ok() ? *s : nullptr;
  }

  // A valid "running" row with no cost. Tests change just the fields they are about; the default
  // creation time has whole seconds, so its stored text has no fraction.
  static RunRecord Record(std::string id, Time created = At(2024, 1, 2, 3, 4, 5)) {
    return RunRecord{.RunID = std::move(id),
                     .Adapter = "mock",
                     .Target = "echo",
                     .SessionID = "s1",
                     .Background = false,
                     .Status = "running",
                     .CreatedAt = created,
                     .CompletedAt = std::nullopt,
                     .Error = ""};
  }

  std::filesystem::path dir_;
  // This context never ends, so a wait for a lock under it is bounded by the store's own limit
  // alone.
  Context ctx_ = Context::Background();
};

// Kept in the order of a freshly created table. The last seven are the cost columns, which an
// older nine-column table gains at its end; a new column has to be added here as well as to the
// schema check below.
const std::vector<std::string> kAllColumns = {
    "run_id",       "adapter",       "target",   "session_id",  "background",        "status",
    "created_at",   "completed_at",  "error",    "cpu_seconds", "peak_memory_bytes", "processes",
    "input_tokens", "output_tokens", "cost_usd", "usage_source"};

TEST_F(StoreTest, FreshDatabaseHasTheRunsTableAndLogsReady) {
  // Declared before the store because the writer holds a reference to it: the store and its logger
  // are destroyed first.
  std::vector<std::string> logs;
  observability::Logger::Options opts;
  opts.writer = [&](std::string_view e) { logs.emplace_back(e); };
  auto s = Store::New(Dsn(), std::make_shared<observability::Logger>(opts));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // A new file has no leftover rows, so the warning about interrupted runs must be absent and
  // "store ready" is the single entry.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], HasSubstr("\"msg\":\"store ready\""));
  EXPECT_THAT(logs[0], HasSubstr(Dsn()));

  RawDb raw(DbPath());
  // name, type, notnull, default, pk
  std::vector<std::vector<std::string>> info;
  for (auto& row : raw.Query("PRAGMA table_info(runs)")) {
    info.push_back({row[1], row[2], row[3], row[4], row[5]});
  }
  // Defaults come back as SQL source text, which is why 'default' keeps its quotes. `run_id` shows
  // not-null 0 although it is the key, since SQLite does not imply NOT NULL for a TEXT primary
  // key.
  EXPECT_THAT(info, ElementsAre(ElementsAre("run_id", "TEXT", "0", "NULL", "1"),
                                ElementsAre("adapter", "TEXT", "1", "NULL", "0"),
                                ElementsAre("target", "TEXT", "1", "NULL", "0"),
                                ElementsAre("session_id", "TEXT", "1", "'default'", "0"),
                                ElementsAre("background", "INTEGER", "1", "0", "0"),
                                ElementsAre("status", "TEXT", "1", "'running'", "0"),
                                ElementsAre("created_at", "DATETIME", "1", "NULL", "0"),
                                ElementsAre("completed_at", "DATETIME", "0", "NULL", "0"),
                                ElementsAre("error", "TEXT", "0", "NULL", "0"),
                                ElementsAre("cpu_seconds", "REAL", "0", "NULL", "0"),
                                ElementsAre("peak_memory_bytes", "INTEGER", "0", "NULL", "0"),
                                ElementsAre("processes", "INTEGER", "0", "NULL", "0"),
                                ElementsAre("input_tokens", "INTEGER", "0", "NULL", "0"),
                                ElementsAre("output_tokens", "INTEGER", "0", "NULL", "0"),
                                ElementsAre("cost_usd", "REAL", "0", "NULL", "0"),
                                ElementsAre("usage_source", "TEXT", "0", "NULL", "0")));
}

// The history, its journal and its lock are for the node's user only, whatever form the
// data source name takes; a history that exists keeps the mode its owner gave it.
TEST_F(StoreTest, HistoryFilesAreForTheNodesUserOnly) {
  // The directory name contains a space so that the URI form below has to be percent-decoded.
  // Names built from the undecoded text would put the lock under "a%20b", a directory that does
  // not exist.
  std::filesystem::create_directories(dir_ / "a b");
  const std::string spaced = (dir_ / "a b" / "vumo.db").string();
  const std::string escaped = (dir_ / "a%20b" / "vumo.db").string();
  // Each pair is a data source name and the file it must resolve to: a plain "file:" URI, a URI
  // with a host part and an escaped path, and a bare path without parameters.
  const std::pair<std::string, std::string> forms[] = {
      {Dsn(), DbPath()},
      {"file://localhost" + escaped + "?cache=shared&mode=rwc", spaced},
      {(dir_ / "plain.db").string(), (dir_ / "plain.db").string()},
  };
  auto mode = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file-type bits of st_mode and keeps the permission and set-id bits, so
    // the value compares directly with 0600.
    return st.st_mode & 07777;
  };
  for (const auto& [dsn, file] : forms) {
    auto s = Store::New(dsn, observability::NopLogger());
    ASSERT_TRUE(s.ok()) << s.error().message();
    // The write comes before the checks so that the write-ahead log and its index are sure to
    // exist.
    ASSERT_FALSE((*s)->InsertRun(ctx_, Record("r1")));
    EXPECT_EQ(mode(file), 0600u) << dsn;
    EXPECT_EQ(mode(file + ".lock"), 0600u) << dsn;
    // The write-ahead log and its index stay while the store is open.
    EXPECT_EQ(mode(file + "-wal"), 0600u) << dsn;
    EXPECT_EQ(mode(file + "-shm"), 0600u) << dsn;
    (*s)->Close();
  }
  // The other half of the rule: 0640 differs from the mode given to new files, so a reopening that
  // reset permissions would show up here.
  ASSERT_EQ(::chmod(DbPath().c_str(), 0640), 0);
  Open()->Close();
  EXPECT_EQ(mode(DbPath()), 0640u);
}

TEST_F(StoreTest, RoundTripThroughInsertCompleteAndGet) {
  auto s = Open();
  // Half a second checks that the fraction loses its trailing zeros: 500 ms is stored as ".5", not
  // ".500000000".
  RunRecord rec = Record("r1", At(2024, 1, 2, 3, 4, 5, milliseconds(500)));
  rec.SessionID = "";  // recorded as the session "default"
  rec.Background = true;
  ASSERT_FALSE(s->InsertRun(ctx_, rec));

  RawDb raw(DbPath());
  // Reads the stored text itself, which GetRun would hide: the empty session has become "default",
  // the flag is 1, and both completion columns are still NULL.
  EXPECT_THAT(raw.Query("SELECT run_id, adapter, target, session_id, background, status, "
                        "created_at, completed_at, error FROM runs"),
              ElementsAre(ElementsAre("r1", "mock", "echo", "default", "1", "running",
                                      "2024-01-02 03:04:05.5 +0000 UTC", "NULL", "NULL")));

  auto got = s->GetRun(ctx_, "r1");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const RunRecord& r = **got;
  EXPECT_EQ(r.RunID, "r1");
  EXPECT_EQ(r.Adapter, "mock");
  EXPECT_EQ(r.Target, "echo");
  EXPECT_EQ(r.SessionID, "default");
  EXPECT_TRUE(r.Background);
  EXPECT_EQ(r.Status, "running");
  EXPECT_EQ(r.CreatedAt, rec.CreatedAt);
  EXPECT_FALSE(r.CompletedAt.has_value());
  // The column is NULL at this point, as the raw query showed; GetRun gives an empty string for
  // it.
  EXPECT_EQ(r.Error, "");

  // The completion time is taken inside the store, so it can only be bracketed. Both bounds are
  // cut to nanoseconds, the precision of the stored text, and the comparisons allow equality
  // because two clock readings may coincide.
  const Time before = floor<nanoseconds>(system_clock::now());
  ASSERT_FALSE(s->CompleteRun(ctx_, "r1", "failed", "mock adapter: boom"));
  const Time after = floor<nanoseconds>(system_clock::now());
  got = s->GetRun(ctx_, "r1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Status, "failed");
  EXPECT_EQ((*got)->Error, "mock adapter: boom");
  ASSERT_TRUE((*got)->CompletedAt.has_value());
  EXPECT_GE(*(*got)->CompletedAt, before);
  EXPECT_LE(*(*got)->CompletedAt, after);
  EXPECT_THAT(raw.Query("SELECT completed_at FROM runs")[0][0], HasSubstr(" +0000 UTC"));
}

TEST_F(StoreTest, UnknownRunsAndDuplicates) {
  auto s = Open();
  // Completing an unknown id counts as success.
  EXPECT_FALSE(s->CompleteRun(ctx_, "nope", "completed", ""));
  auto got = s->GetRun(ctx_, "nope");
  // A missing row is not an error either: the result is ok and the optional inside it is empty, so
  // callers have to test both levels.
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->has_value());

  ASSERT_FALSE(s->InsertRun(ctx_, Record("r1")));
  RunRecord second = Record("r1");
  // The duplicate differs in one field, so reading the row back shows whether the second insert
  // replaced the first.
  second.Adapter = "other";
  Error err = s->InsertRun(ctx_, second);
  EXPECT_EQ(err.message(), "store: insert run: UNIQUE constraint failed: runs.run_id");
  // The first row is untouched, and the store keeps working after the failure.
  EXPECT_EQ((*s->GetRun(ctx_, "r1"))->Adapter, "mock");
  EXPECT_FALSE(s->InsertRun(ctx_, Record("r2")));
}

TEST_F(StoreTest, RunDataIsNeverTakenAsSql) {
  auto s = Open();
  // Pasted into the statement's text, this id would close the value list and drop the table; as a
  // bound value it is just an odd key that must also match in the update and the lookup.
  RunRecord rec = Record("x'); DROP TABLE runs; --");
  // The explicit length 5 keeps the zero byte, at which a plain C string would end. The target
  // therefore comes back whole only if it is both written and read by length.
  rec.Target = std::string("a\0b'\"", 5);
  ASSERT_FALSE(s->InsertRun(ctx_, rec));
  ASSERT_FALSE(s->CompleteRun(ctx_, rec.RunID, "failed", "it's \"quoted\""));
  auto got = s->GetRun(ctx_, rec.RunID);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Target, rec.Target);
  EXPECT_EQ((*got)->Error, "it's \"quoted\"");
}

// What a run cost goes into its final row: every figure the run knew, NULL for the others,
// and reads back as it went in; a run whose cost is unknown keeps NULLs.
TEST_F(StoreTest, CompletionRecordsWhatTheRunCost) {
  auto s = Open();
  for (const char* id : {"full", "partial", "none"}) ASSERT_FALSE(s->InsertRun(ctx_, Record(id)));
  // Sets every figure. The values survive exact comparison later because a REAL column holds the
  // same 8-byte double, even for 0.00024, which has no exact binary form.
  const runtime::RunCost full{
      .cpu_seconds = 1.25,
      .peak_memory_bytes = uint64_t{104857600},
      .processes = uint64_t{3},
      .usage = runtime::UsageStats{.input_tokens = 2103, .output_tokens = 7},
      .cost_usd = 0.00024,
      .usage_source = "tool"};
  ASSERT_FALSE(s->CompleteRun(ctx_, "full", "completed", "", full));
  // Leaves memory, processes and price unset. They must be stored as NULL, since a zero would
  // claim a measured value.
  const runtime::RunCost partial{
      .cpu_seconds = 0.5,
      .usage = runtime::UsageStats{.input_tokens = 2, .output_tokens = 9},
      .usage_source = "words"};
  ASSERT_FALSE(s->CompleteRun(ctx_, "partial", "failed", "boom", partial));
  // Omits the cost argument, so the default empty RunCost applies and all seven columns stay NULL.
  ASSERT_FALSE(s->CompleteRun(ctx_, "none", "cancelled", ""));

  RawDb raw(DbPath());
  EXPECT_THAT(
      raw.Query("SELECT run_id, cpu_seconds, peak_memory_bytes, processes, input_tokens, "
                "output_tokens, cost_usd, usage_source FROM runs ORDER BY run_id"),
      ElementsAre(ElementsAre("full", "1.25", "104857600", "3", "2103", "7", "0.00024", "tool"),
                  ElementsAre("none", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"),
                  ElementsAre("partial", "0.5", "NULL", "NULL", "2", "9", "NULL", "words")));
  auto got = s->GetRun(ctx_, "full");
  ASSERT_TRUE(got.ok() && got->has_value());
  const runtime::RunCost& c = (*got)->Cost;
  // Comparing an optional with a plain value is false when the optional is empty, so these checks
  // cover presence and value together.
  EXPECT_EQ(c.cpu_seconds, 1.25);
  EXPECT_EQ(c.peak_memory_bytes, uint64_t{104857600});
  EXPECT_EQ(c.processes, uint64_t{3});
  // The two token columns come back as one optional `usage`, which has to be tested before its
  // members are read.
  ASSERT_TRUE(c.usage.has_value());
  EXPECT_EQ(c.usage->input_tokens, 2103);
  EXPECT_EQ(c.usage->output_tokens, 7);
  EXPECT_EQ(c.cost_usd, 0.00024);
  EXPECT_EQ(c.usage_source, "tool");
  got = s->GetRun(ctx_, "none");
  ASSERT_TRUE(got.ok() && got->has_value());
  // NULL columns must read back as empty optionals, not as zeros.
  EXPECT_FALSE((*got)->Cost.cpu_seconds || (*got)->Cost.usage || (*got)->Cost.cost_usd);
  EXPECT_EQ((*got)->Cost.usage_source, "");
}

// The history file of the node before runs had a cost: opened by this node, the table
// gains the new columns in place, and every row it held is still there, value for value.
TEST_F(StoreTest, HistoryOfTheEarlierNodeIsMigratedInPlaceAndKeepsEveryRow) {
  const char* kOldColumns =
      "run_id, adapter, target, session_id, background, status, created_at, completed_at, error";
  std::vector<std::vector<std::string>> before;
  {
    RawDb raw(DbPath());
    raw.Exec(
        "CREATE TABLE runs (run_id TEXT PRIMARY KEY, adapter TEXT NOT NULL, "
        "target TEXT NOT NULL, session_id TEXT NOT NULL DEFAULT 'default', "
        "background INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'running', "
        "created_at DATETIME NOT NULL, completed_at DATETIME, error TEXT)");
    // The journal mode is recorded in the file, so the store meets a history that is already in
    // write-ahead mode.
    raw.Exec("PRAGMA journal_mode=WAL");
    const char* statuses[] = {"completed", "failed", "cancelled", "rejected"};
    // For i = 5 the row is run-5 with target t6, session s6, background 1, status "failed",
    // seconds 05 and error "exit status 1". `1 + i % 9` stays within 1 to 9, which keeps the day
    // in "2025-03-0{1}" valid. All four statuses are final ones: a "running" row would be
    // rewritten as interrupted at opening, and the comparison would fail.
    for (int i = 0; i < 200; ++i) {
      raw.Exec(fmt::format(
          "INSERT INTO runs VALUES ('run-{0}', 'cli', 't{1}', 's{1}', {2}, '{3}', "
          "'2025-03-0{1} 10:00:{4:02} +0000 UTC', '2025-03-0{1} 10:01:{4:02} +0000 UTC', '{5}')",
          i, 1 + i % 9, i % 2, statuses[i % 4], i % 60, i % 4 == 1 ? "exit status 1" : ""));
    }
    // Names the nine old columns instead of using `*`, so the same query gives comparable rows
    // once the table has grown.
    before = raw.Query(std::string("SELECT ") + kOldColumns + " FROM runs ORDER BY rowid");
  }
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->InsertRun(ctx_, Record("after")));
  // The new row gets two cost values, which show that the added columns can be written and keep
  // this row out of the NULL count below.
  ASSERT_FALSE(
      s->CompleteRun(ctx_, "after", "completed", "", {.cpu_seconds = 2, .usage_source = "words"}));
  ASSERT_FALSE(s->Close());

  RawDb raw(DbPath());
  // The order matters here: the seven missing columns are the last ones of a fresh table, so
  // appending them in sequence gives the same layout.
  EXPECT_EQ(raw.Columns(), kAllColumns);
  auto after = raw.Query(std::string("SELECT ") + kOldColumns + " FROM runs ORDER BY rowid");
  ASSERT_EQ(after.size(), before.size() + 1);
  // The row inserted after the migration has the highest rowid, so it is last and can be removed
  // to leave just the old rows.
  after.pop_back();
  EXPECT_EQ(after, before);
  // The 200 old rows have no known cost, and the migration must not invent one.
  EXPECT_THAT(raw.Query("SELECT count(*) FROM runs WHERE cpu_seconds IS NULL AND "
                        "usage_source IS NULL"),
              ElementsAre(ElementsAre("200")));
  EXPECT_THAT(raw.Query("SELECT cpu_seconds, usage_source FROM runs WHERE run_id='after'"),
              ElementsAre(ElementsAre("2.0", "words")));
}

// `name` becomes part of the test's name, so it may hold letters and digits but no spaces or
// punctuation.
struct MigrationCase {
  const char* name;
  const char* create;      // the older node's table
  const char* insert;      // one old row, id "old"
  const char* old_target;  // what the old row's target reads after migration
};

class MigrationTest : public StoreTest, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(MigrationTest, OlderTableGainsEveryColumnAndKeepsItsRows) {
  const MigrationCase& c = GetParam();
  {
    // Closed at the end of this block, before the first opening migrates the table.
    RawDb raw(DbPath());
    raw.Exec(c.create);
    raw.Exec(c.insert);
  }
  for (int open = 0; open < 2; ++open) {  // the second opening finds nothing to change
    // The store goes out of scope at the end of each round, which frees the history's lock for the
    // second opening.
    auto s = Open();
    ASSERT_TRUE(s);
    auto got = s->GetRun(ctx_, "old");
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Target, c.old_target);
    // None of the three old tables has a `session_id`, so this value comes from the default of the
    // added column.
    EXPECT_EQ((*got)->SessionID, "default");
    EXPECT_FALSE((*got)->Background);
    // The three cases write this instant in two spellings, "2023-05-06 07:08:09 +0000 UTC" and
    // "2023-05-06T07:08:09Z", and both must read as the same time.
    EXPECT_EQ((*got)->CreatedAt, At(2023, 5, 6, 7, 8, 9));
    // The rows persist between rounds, so the id carries the round number; a repeated id would
    // fail on the primary key.
    EXPECT_FALSE(s->InsertRun(ctx_, Record("new" + std::to_string(open))));
    EXPECT_FALSE(s->CompleteRun(ctx_, "old", "completed", ""));
  }
  RawDb raw(DbPath());
  // Compared without order because SQLite appends added columns: in OnlySessionMissing
  // `session_id` ends up behind `error`. The match is still exact in number, so a leftover `model`
  // column would fail it.
  EXPECT_THAT(raw.Columns(), ::testing::UnorderedElementsAreArray(kAllColumns));
}

// The cases differ in where the target comes from. An old `model` column is carried over, so
// "llama3" becomes the target; a table with neither column gives an empty target; a table that
// already has `target` keeps its value "t".
INSTANTIATE_TEST_SUITE_P(
    Tables, MigrationTest,
    ::testing::Values(
        MigrationCase{"ModelRenamed",
                      "CREATE TABLE runs (run_id TEXT PRIMARY KEY, adapter TEXT NOT NULL, "
                      "model TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'running', "
                      "created_at DATETIME NOT NULL, completed_at DATETIME, error TEXT)",
                      "INSERT INTO runs (run_id, adapter, model, created_at) VALUES "
                      "('old', 'ollama', 'llama3', '2023-05-06 07:08:09 +0000 UTC')",
                      "llama3"},
        MigrationCase{"TargetAdded",
                      "CREATE TABLE runs (run_id TEXT PRIMARY KEY, adapter TEXT NOT NULL, "
                      "status TEXT NOT NULL DEFAULT 'running', created_at DATETIME NOT NULL, "
                      "completed_at DATETIME, error TEXT)",
                      "INSERT INTO runs (run_id, adapter, created_at) VALUES "
                      "('old', 'mock', '2023-05-06 07:08:09 +0000 UTC')",
                      ""},
        MigrationCase{"OnlySessionMissing",
                      "CREATE TABLE runs (run_id TEXT PRIMARY KEY, adapter TEXT NOT NULL, "
                      "target TEXT NOT NULL, background INTEGER NOT NULL DEFAULT 0, "
                      "status TEXT NOT NULL DEFAULT 'running', created_at DATETIME NOT NULL, "
                      "completed_at DATETIME, error TEXT)",
                      "INSERT INTO runs (run_id, adapter, target, created_at) VALUES "
                      "('old', 'mock', 't', '2023-05-06T07:08:09Z')",
                      "t"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, OpeningFailuresNameTheirStep) {
  {
    // A `runs` that cannot be altered: the migration's statement fails.
    RawDb raw(DbPath());
    raw.Exec("CREATE TABLE t (run_id TEXT)");
    // The view takes the name `runs`, so creating the table if missing finds nothing to do, and
    // the failure comes from the later step that adds columns.
    raw.Exec("CREATE VIEW runs AS SELECT run_id FROM t");
  }
  auto s = Store::New(Dsn(), observability::NopLogger());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "store: migrate runs: Cannot add a column to a view");

  // A file that is not a database: creating the table fails.
  std::filesystem::remove(DbPath());
  // The temporary stream is flushed and closed at the end of this statement, so the whole 4096
  // bytes are on file before the store opens it.
  std::ofstream(DbPath()) << std::string(4096, 'x');
  s = Store::New(Dsn(), observability::NopLogger());
  ASSERT_FALSE(s.ok());
  // SQLite reads the file header at first use and not at opening, so the error carries the
  // "migrate" step instead of "open".
  EXPECT_EQ(s.error().message(), "store: migrate: file is not a database");
}

TEST_F(StoreTest, PathUnderAPlainFileFailsToOpen) {
  // A plain file stands where a directory is needed, so neither the database nor its lock can be
  // created. The message has to name the open step and quote the data source name in full,
  // parameters included.
  std::ofstream(dir_ / "plain") << "not a directory";
  const std::string dsn =
      "file:" + (dir_ / "plain" / "vumo.db").string() + "?cache=shared&mode=rwc";
  auto s = Store::New(dsn, observability::NopLogger());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "store: open " + dsn + ": unable to open database file");
}

TEST_F(StoreTest, ReopenKeepsRowsAndClosedStoreRefusesWork) {
  auto s = Open();
  ASSERT_FALSE(s->InsertRun(ctx_, Record("r1")));
  ASSERT_FALSE(s->CompleteRun(ctx_, "r1", "cancelled", ""));
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close());  // only the first close does anything
  // Each operation puts its own prefix before the shared reason, so a log line tells which call
  // met the closed store.
  EXPECT_EQ(s->InsertRun(ctx_, Record("r2")).message(), "store: insert run: database is closed");
  EXPECT_EQ(s->CompleteRun(ctx_, "r1", "failed", "x").message(),
            "store: complete run: database is closed");
  EXPECT_EQ(s->GetRun(ctx_, "r1").error().message(), "store: get run: database is closed");

  // `s` is still alive here, so this opening succeeds because Close itself gave up the lock,
  // without waiting for the destructor.
  auto again = Open();
  auto got = again->GetRun(ctx_, "r1");
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->Status, "cancelled");
  EXPECT_EQ((*got)->Error, "");
  EXPECT_TRUE((*got)->CompletedAt.has_value());
  // The insert refused after closing left no row behind.
  EXPECT_FALSE(again->GetRun(ctx_, "r2")->has_value());
}

TEST_F(StoreTest, EndedContextWritesNothing) {
  auto s = Open();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the call, so the insert must notice an ended context even when no lock makes
  // it wait.
  cancel();
  EXPECT_EQ(s->InsertRun(ctx, Record("r1")).message(), "store: insert run: context canceled");
  // Uses the fixture's live context, since a lookup under the cancelled one could not show whether
  // the row exists.
  EXPECT_FALSE(s->GetRun(ctx_, "r1")->has_value());
}

// Another connection holding the file's write lock makes the store wait, not fail: a
// write issued during the lock lands once the lock is released, and a write whose context
// ends while it waits reports the context's reason.
TEST_F(StoreTest, WaitsForAnotherConnectionsLock) {
  auto s = Open();
  RawDb other(DbPath());
  // Takes the write lock at once instead of at the first write, so the store is sure to meet it.
  other.Exec("BEGIN EXCLUSIVE");
  std::thread release([&] {
    // 300 ms is far below the store's 5 s limit, so the insert has to outlast the lock and
    // succeed.
    std::this_thread::sleep_for(milliseconds(300));
    other.Exec("COMMIT");
  });
  EXPECT_FALSE(s->InsertRun(ctx_, Record("r1")));
  // The raw connection is used by both threads in turn. Joining first ensures that the COMMIT is
  // done before this thread begins another transaction on it.
  release.join();

  other.Exec("BEGIN EXCLUSIVE");
  // The deadline falls well before the 5 s limit, so the wait ends for the context's reason and
  // the message must say so instead of reporting a locked database.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(200));
  EXPECT_EQ(s->CompleteRun(ctx, "r1", "completed", "").message(),
            "store: complete run: context deadline exceeded");
  cancel();
  other.Exec("COMMIT");
  // The abandoned completion must not take effect later: the row is unchanged after the lock is
  // gone.
  EXPECT_EQ((*s->GetRun(ctx_, "r1"))->Status, "running");
}

// A node killed with runs executing leaves rows "running"; the next store on that file
// records exactly those "failed" with the reason, says how many in one warning, and
// leaves every ended row as it was.
TEST_F(StoreTest, RowsLeftRunningByAnEarlierProcessAreRecordedFailed) {
  {
    auto s = Open();
    for (const char* id : {"run-a", "run-b", "done", "refused"}) {
      ASSERT_FALSE(s->InsertRun(ctx_, Record(id)));
    }
    ASSERT_FALSE(s->CompleteRun(ctx_, "done", "completed", ""));
    // Goes in as "running" and is then completed as "rejected", so this row too has ended before
    // the store is dropped.
    ASSERT_FALSE(s->CompleteRun(ctx_, "refused", "rejected", "concurrency limit exceeded"));
  }  // the process ends without completing run-a and run-b

  std::vector<std::string> logs;
  observability::Logger::Options opts;
  opts.writer = [&](std::string_view e) { logs.emplace_back(e); };
  auto s = Store::New(Dsn(), std::make_shared<observability::Logger>(opts));
  ASSERT_TRUE(s.ok()) << s.error().message();
  RawDb raw(DbPath());
  // The time of the correction cannot be predicted, so the query checks only that one was set. The
  // "done" row shows that a completion without error text stores an empty string and not NULL.
  EXPECT_THAT(raw.Query("SELECT run_id, status, error, completed_at IS NOT NULL FROM runs "
                        "ORDER BY run_id"),
              ElementsAre(ElementsAre("done", "completed", "", "1"),
                          ElementsAre("refused", "rejected", "concurrency limit exceeded", "1"),
                          ElementsAre("run-a", "failed", kInterruptedReason, "1"),
                          ElementsAre("run-b", "failed", kInterruptedReason, "1")));
  // The warning about the two interrupted runs is logged before the ready message, and its count
  // leaves out the two ended rows.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_THAT(logs[0], HasSubstr("\"level\":\"warn\""));
  EXPECT_THAT(logs[0], HasSubstr("\"count\":2"));
  EXPECT_THAT(logs[1], HasSubstr("store ready"));

  // Nothing left to correct: no warning the next time.
  ASSERT_FALSE((*s)->Close());
  logs.clear();
  // The store lives only in this expression and closes again at its end. Its logger writes through
  // the same `opts` into `logs`, which was emptied just before.
  ASSERT_TRUE(Store::New(Dsn(), std::make_shared<observability::Logger>(opts)).ok());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], HasSubstr("store ready"));
}

// While a store has the file open, a second one (another node on the same workspace) is
// refused before it touches a row; once the first closes, the file can be opened again.
// A memory database has no file to share and takes no lock.
TEST_F(StoreTest, OneStoreAtATimeOwnsTheHistoryFile) {
  auto first = Open();
  // Leaves a "running" row, the kind an opening store would take for a leftover.
  ASSERT_FALSE(first->InsertRun(ctx_, Record("live")));
  auto second = Store::New(Dsn(), observability::NopLogger());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            "store: lock " + DbPath() + ".lock: another node is using this run history");
  // Had the refused store corrected leftovers before asking for the lock, this live run would now
  // read "failed".
  EXPECT_EQ((*first->GetRun(ctx_, "live"))->Status, "running");  // not taken as left over

  ASSERT_FALSE(first->Close());
  // The first store is closed but not destroyed, so its Close has to be what released the lock.
  EXPECT_TRUE(Store::New(Dsn(), observability::NopLogger()).ok());
  // Both memory stores are open at the same time, which would be refused for a file.
  auto a = Store::New("file::memory:?cache=shared", observability::NopLogger());
  auto b = Store::New("file::memory:?cache=shared", observability::NopLogger());
  EXPECT_TRUE(a.ok() && b.ok());
}

// Several runs ended in one call are all recorded; a closed store records none.
TEST_F(StoreTest, CompleteRunsRecordsEveryRow) {
  auto s = Open();
  for (const char* id : {"r1", "r2", "r3"}) ASSERT_FALSE(s->InsertRun(ctx_, Record(id)));
  // An empty list is a success that changes nothing.
  EXPECT_FALSE(s->CompleteRuns(ctx_, {}, "cancelled", "node stopped"));
  // The unknown id must not undo the transaction: r1 and r3 are still recorded, and r2, which is
  // not listed, keeps running.
  ASSERT_FALSE(s->CompleteRuns(ctx_, {"r1", "r3", "unknown"}, "cancelled", "node stopped"));
  RawDb raw(DbPath());
  EXPECT_THAT(raw.Query("SELECT run_id, status, COALESCE(error, 'NULL') FROM runs ORDER BY 1"),
              ElementsAre(ElementsAre("r1", "cancelled", "node stopped"),
                          ElementsAre("r2", "running", "NULL"),
                          ElementsAre("r3", "cancelled", "node stopped")));
  ASSERT_FALSE(s->Close());
  // The prefix is "complete runs", which tells this call from a failed CompleteRun.
  EXPECT_EQ(s->CompleteRuns(ctx_, {"r2"}, "cancelled", "x").message(),
            "store: complete runs: database is closed");
}

TEST_F(StoreTest, ConcurrentRunsLoseNothing) {
  auto s = Open();
  constexpr int kThreads = 8;
  constexpr int kRuns = 50;
  const char* statuses[] = {"completed", "failed", "cancelled", "rejected"};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while earlier threads run. The other
    // captures are references and stay valid because the threads are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        RunRecord rec = Record(id, floor<nanoseconds>(system_clock::now()));
        rec.Background = i % 2;
        EXPECT_FALSE(s->InsertRun(ctx_, rec));
        // Status, error text and background flag all derive from the id, so a value that strayed
        // into another run's row would be noticed in the final check.
        EXPECT_FALSE(s->CompleteRun(ctx_, id, statuses[i % 4], "err " + id));
        auto got = s->GetRun(ctx_, id);
        EXPECT_TRUE(got.ok() && got->has_value() && (*got)->Status == statuses[i % 4]);
      }
    });
  }
  // Destroying a jthread joins it. This has to come before Close, or runs still going would fail
  // with "database is closed".
  threads.clear();
  ASSERT_FALSE(s->Close());

  RawDb raw(DbPath());
  auto rows = raw.Query("SELECT run_id, status, error, background FROM runs ORDER BY run_id");
  // 8 threads with 50 runs each give 400 rows; a lost insert would show here.
  ASSERT_EQ(rows.size(), size_t(kThreads * kRuns));
  for (const auto& row : rows) {
    // Rows come in text order of their ids, so the run number is taken from the id. For "t3-17" it
    // is 17: status index 17 % 4 = 1, "failed", and background 1.
    const int i = std::stoi(row[0].substr(row[0].find('-') + 1));
    EXPECT_EQ(row[1], statuses[i % 4]) << row[0];
    EXPECT_EQ(row[2], "err " + row[0]);
    EXPECT_EQ(row[3], std::to_string(i % 2));
  }
}

// The fraction is written without trailing zeros and left out when it is zero: 120 ms gives ".12"
// and 10 µs gives ".00001". The 1969 entry lies before the epoch, where the count is negative and
// rounding toward zero would give a wrong second and fraction.
TEST(TimeFormat, StoredForms) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {At(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05 +0000 UTC"},
      {At(2024, 1, 2, 3, 4, 5, milliseconds(120)), "2024-01-02 03:04:05.12 +0000 UTC"},
      {At(2024, 1, 2, 3, 4, 5, milliseconds(500)), "2024-01-02 03:04:05.5 +0000 UTC"},
      {At(1999, 12, 31, 23, 59, 59, nanoseconds(1)), "1999-12-31 23:59:59.000000001 +0000 UTC"},
      {At(2024, 2, 29, 0, 0, 0, nanoseconds(999999999)), "2024-02-29 00:00:00.999999999 +0000 UTC"},
      {At(1969, 7, 20, 20, 17, 40, microseconds(10)), "1969-07-20 20:17:40.00001 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    // Parsing the text must return the identical instant down to the nanosecond, so a stored time
    // can be compared exactly after reading.
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(TimeFormat, ReadsOtherWritersForms) {
  // Every text below names this one instant. An offset is subtracted to reach UTC: 04:04:05 at
  // +01:00 and 01:34:05 at -0130 both give 03:04:05. A text without a zone is read as UTC, and the
  // zone name after a numeric offset has no effect.
  const Time want = At(2024, 1, 2, 3, 4, 5, milliseconds(123));
  for (const char* text :
       {"2024-01-02 03:04:05.123", "2024-01-02T03:04:05.123Z", "2024-01-02 04:04:05.123+01:00",
        "2024-01-02 01:34:05.123 -0130 XYZ", "2024-01-02 05:04:05.123 +0200"}) {
    auto t = ParseTime(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().message();
    EXPECT_EQ(*t, want) << text;
  }
  // Each text breaks one rule, among them 30 February, hour 24, a point without digits, ten
  // fraction digits where nine are the limit, an offset of two digits, and text after the zone
  // name.
  for (const char* text :
       {"", "2024-01-02", "2024-13-02 03:04:05", "2024-02-30 03:04:05", "2024-01-02 03:04:05.",
        "2024-01-02 03:04:05.1234567891", "2024-01-02 03:04:05 +0000 UTC trailing",
        "2024-01-02 24:00:00", "2024-01-02 03:04:05 +00"}) {
    auto t = ParseTime(text);
    EXPECT_FALSE(t.ok()) << text;
    // The error is read only if parsing failed; otherwise the EXPECT above has already recorded
    // the problem and the loop goes on to the next text.
    if (!t.ok()) {
      EXPECT_THAT(t.error().message(), StartsWith("cannot parse time \""));
    }
  }
}

}  // namespace
}  // namespace vumo::store
