// `vumo-node runs` through the command tree, on the history files an operator meets: none
// yet, an empty one, one a running node is writing, and one another process has locked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "apps/node/cmd/node/commands.h"
#include "apps/node/internal/store/history.h"
#include "apps/node/internal/store/store.h"

namespace vumo::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives each test a temporary directory of its own and runs the real command line against the
// history file in it. Runs keeps the output of the latest command in out_ and err_, which the
// tests then inspect, while OpenStore and AddRun play the part of the node that writes the file.
class RunsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vumo-runs-XXXXXX").string();
    // mkdtemp replaces the X's inside the string's own buffer, so afterwards tmpl holds the name
    // of the directory it made.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string DbPath() const { return (dir_ / "vumo.db").string(); }

  // The node's store on the file, as a running node holds it.
  std::shared_ptr<store::Store> OpenStore() {
    // mode=rwc lets SQLite create the file when it is missing, which is how a test gets an empty
    // history.
    auto s = store::Store::New("file:" + DbPath() + "?cache=shared&mode=rwc",
                               observability::NopLogger());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }

  int Runs(std::vector<std::string> args) {
    // Puts the command and the test's own file ahead of the arguments, so a test names only the
    // flags it is about.
    args.insert(args.begin(), {"vumo-node", "runs", "--db", DbPath()});
    // Cleared on every call, so the checks see the output of the last command alone.
    out_.str("");
    err_.str("");
    return Execute(args, out_, err_, Actions{});
  }

  // Takes a run through the same two steps as a node: inserted as running, then completed with its
  // error and cost. With the status "running" the second step is left out, so the error and cost
  // arguments are not stored.
  static void AddRun(store::Store& s, const std::string& id, const std::string& status,
                     const std::string& error = "", const runtime::RunCost& cost = {}) {
    const Context ctx = Context::Background();
    ASSERT_FALSE(s.InsertRun(ctx, {.RunID = id,
                                   .Adapter = "cli",
                                   .Target = "claude",
                                   .Status = "running",
                                   .CreatedAt = std::chrono::system_clock::now()}));
    if (status != "running") {
      ASSERT_FALSE(s.CompleteRun(ctx, id, status, error, cost));
    }
  }

  // The lines the last command wrote.
  int OutLines() const {
    // Each row ends in a newline, so counting newlines counts rows.
    const std::string out = out_.str();
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
  }

  fs::path dir_;
  std::ostringstream out_, err_;
};

TEST_F(RunsCommandTest, SaysWhenThereIsNoHistoryYet) {
  EXPECT_EQ(Runs({}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("Error: runs: no run history: " + DbPath() +
                                    " does not exist (a node writes it in its working "
                                    "directory, or in the workspace its edge names; --db "
                                    "names the file)\n"));
  // Looking for a history must not create one; otherwise a second call would report an empty
  // history instead of a missing one.
  EXPECT_FALSE(fs::exists(DbPath()));

  OpenStore()->Close();  // a node started and recorded nothing
  EXPECT_EQ(Runs({}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "no runs recorded yet in " + DbPath() + "\n");
  // JSON lines stay JSON lines: the notice goes to standard error.
  EXPECT_EQ(Runs({"--json"}), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "no runs recorded yet in " + DbPath() + "\n");

  // The history exists by now, so this failure comes from the status alone.
  EXPECT_EQ(Runs({"--status", "done"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("runs: unknown status \"done\" (one of running, completed, "
                                    "failed, cancelled, rejected)"));
  EXPECT_EQ(Runs({"--limit", "-1"}), 1);
}

TEST_F(RunsCommandTest, TableAndJsonLinesShowWhatEachRunCost) {
  {
    auto s = OpenStore();
    // Values chosen so that the two forms differ: 1.254 shows as "1.25s" in the table and stays
    // 1.254 in JSON, and 100 << 20 is 104857600 bytes, shown as "100.0 MiB".
    AddRun(*s, "run-tool", "completed", "",
           {.cpu_seconds = 1.254,
            .peak_memory_bytes = uint64_t{100} << 20,
            .processes = uint64_t{3},
            .usage = runtime::UsageStats{.input_tokens = 2103, .output_tokens = 7},
            .cost_usd = 0.00024,
            .usage_source = "tool"});
    // The newlines and the tab must become single blanks in the table and survive unchanged in
    // JSON. The dash takes several bytes but one column.
    AddRun(*s, "run-failed", "failed",
           "command failed: exit status 1 \u2014\nline one\n\tline two");
    // Inserted last, so it has to come first in the output.
    AddRun(*s, "run-live", "running");
  }
  ASSERT_EQ(Runs({}), 0) << err_.str();
  std::istringstream table(out_.str());
  std::vector<std::string> lines;
  for (std::string line; std::getline(table, line);) lines.push_back(line);
  // One heading and three runs; an error text that kept its newlines would add lines here.
  ASSERT_EQ(lines.size(), 4u) << out_.str();
  EXPECT_THAT(lines[0], HasSubstr("RUN ID"));
  EXPECT_THAT(lines[0], HasSubstr("TOKENS IN/OUT"));
  EXPECT_THAT(lines[1], HasSubstr("run-live"));  // newest first
  EXPECT_THAT(lines[2], HasSubstr("command failed: exit status 1 \u2014 line one line two"));
  for (const char* cell :
       {"run-tool", "completed", "1.25s", "100.0 MiB", "2103/7 (tool)", "$0.00024"}) {
    EXPECT_THAT(lines[3], HasSubstr(cell));
  }
  // The columns line up under their headings.
  EXPECT_EQ(lines[3].find("completed"), lines[0].find("STATUS"));

  // The filter leaves one run, so the whole output parses as a single JSON document.
  ASSERT_EQ(Runs({"--json", "--status", "completed"}), 0) << err_.str();
  auto row = nlohmann::json::parse(out_.str());
  EXPECT_EQ(row["run_id"], "run-tool");
  EXPECT_EQ(row["cpu_seconds"], 1.254);
  EXPECT_EQ(row["peak_memory_bytes"], 104857600);
  EXPECT_EQ(row["processes"], 3);
  EXPECT_EQ(row["input_tokens"], 2103);
  EXPECT_EQ(row["output_tokens"], 7);
  EXPECT_EQ(row["cost_usd"], 0.00024);
  EXPECT_EQ(row["usage_source"], "tool");
  EXPECT_TRUE(row["duration_seconds"].is_number());
  EXPECT_THAT(row["created_at"].get<std::string>(), ::testing::EndsWith("Z"));

  // Of the three runs the limit keeps the newest two, run-live and run-failed.
  ASSERT_EQ(Runs({"--json", "--limit", "2"}), 0);
  std::istringstream jl(out_.str());
  std::vector<nlohmann::json> rows;
  for (std::string line; std::getline(jl, line);) rows.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["run_id"], "run-live");
  EXPECT_TRUE(rows[0]["completed_at"].is_null());
  EXPECT_TRUE(rows[0]["cpu_seconds"].is_null());
  EXPECT_EQ(rows[1]["error"], "command failed: exit status 1 \u2014\nline one\n\tline two");
}

// A node keeps writing while an operator reads: every read succeeds and sees whole rows,
// and the node's writes never fail for it.
TEST_F(RunsCommandTest, ReadsWhileTheNodeWrites) {
  // Opened before the thread starts, so the file already exists at the first read.
  auto s = OpenStore();
  constexpr int kRuns = 150;
  std::atomic<bool> written{false};
  std::thread node([&] {
    for (int i = 0; i < kRuns; ++i) {
      // Every third run, starting with 0, fails and the others complete. All carry the same CPU
      // time, by which the reader recognises a finished row.
      AddRun(*s, "run-" + std::to_string(i), i % 3 ? "completed" : "failed", "x",
             {.cpu_seconds = 0.1, .usage_source = "words"});
    }
    written = true;
  });
  int reads = 0;
  size_t seen = 0;
  // The second condition forces at least one read even if the writer is done before the loop
  // begins.
  while (!written.load() || reads == 0) {
    const int rc = Runs({"--json", "--limit", "0"});
    if (rc != 0 && err_.str().find("no runs recorded yet") == std::string::npos) {
      ADD_FAILURE() << err_.str();
      // Leaves the loop rather than the test, because the thread must still be joined: destroying
      // a joinable std::thread ends the program.
      break;
    }
    std::istringstream jl(out_.str());
    size_t rows = 0;
    for (std::string line; std::getline(jl, line); ++rows) {
      auto row = nlohmann::json::parse(line);
      // A row is either still running or has its cost. A finished status without the CPU time
      // would mean the reader saw half of a completion.
      EXPECT_TRUE(row["status"] == "running" || row["cpu_seconds"] == 0.1) << line;
    }
    // Runs are only ever added, so a later read may not find fewer than an earlier one.
    EXPECT_GE(rows, seen);
    seen = rows;
    ++reads;
  }
  // Joined before the final count, so that all 150 runs are in the file.
  node.join();
  ASSERT_EQ(Runs({"--limit", "0", "--json"}), 0);
  EXPECT_EQ(OutLines(), kRuns);
  EXPECT_GT(reads, 0);
}

// A file another process holds an exclusive lock on (an older history in rollback-journal
// mode, written from a shell): the command waits a little, then says so in one line; a
// lock released within the wait is waited for.
TEST_F(RunsCommandTest, LockedHistoryIsWaitedForThenRefused) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
  auto exec = [&](const char* sql) {
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &msg), SQLITE_OK) << msg;
    sqlite3_free(msg);
  };
  // Built through SQLite directly, not through the store, with seven columns and none for cost, so
  // the command must also read a table of that shape.
  exec(
      "CREATE TABLE runs (run_id TEXT PRIMARY KEY, adapter TEXT NOT NULL, target TEXT NOT "
      "NULL, status TEXT NOT NULL, created_at DATETIME NOT NULL, completed_at DATETIME, error "
      "TEXT); INSERT INTO runs VALUES ('old', 'mock', 'echo', 'completed', "
      "'2024-01-02 03:04:05 +0000 UTC', '2024-01-02 03:04:06 +0000 UTC', '')");
  // In rollback-journal mode an exclusive transaction keeps other connections from reading, not
  // only from writing.
  exec("BEGIN EXCLUSIVE");
  // Part of the open transaction, so it becomes visible to the command only after the COMMIT
  // below.
  exec(
      "INSERT INTO runs VALUES ('new', 'mock', 'echo', 'running', '2024-01-02 03:05:00 +0000 "
      "UTC', NULL, NULL)");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Runs({}), 1);
  // Proves that the command waited instead of failing at once; half the configured wait leaves
  // room for imprecise timing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, store::kHistoryBusyWait / 2);
  const std::string err = err_.str();
  EXPECT_THAT(err, HasSubstr("Error: runs: the run history is locked by another process: " +
                             DbPath() + " (database is locked)\n"));

  // Commits 300 ms into the next command, which must be less than kHistoryBusyWait for that
  // command to succeed.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec("COMMIT");
  });
  EXPECT_EQ(Runs({"--json"}), 0) << err_.str();
  // The thread uses db, so it has to finish before the connection is closed.
  release.join();
  // Both rows: the one stored before the lock and the one committed while the command was waiting.
  EXPECT_EQ(OutLines(), 2);
  sqlite3_close(db);
}

}  // namespace
}  // namespace vumo::cmd
