// The run history's cost per run: 10,000 runs inserted and completed through Store,
// against the same statements run directly with the sqlite3 C API on one connection
// opened the same way (same URI flags, default journal mode, 5 s busy wait).
//
// The database files live on /dev/shm when it exists, so that the figures show the
// store's own cost rather than the disk's flush time, which both sides pay alike.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "apps/node/internal/store/store.h"

namespace {

using vumo::store::FormatTime;
using vumo::store::RunRecord;
using vumo::store::Store;

// Each run is one insert and one completion, so an iteration times 20,000 statements.
constexpr int kRuns = 10'000;

// run_id is the primary key and RunId yields the same ids, run-0 to run-9999, in each iteration,
// so a second pass over the same database would fail on its first insert. That is why both
// benchmarks need a new file per iteration.
constexpr char kCreate[] =
    "CREATE TABLE IF NOT EXISTS runs (run_id TEXT PRIMARY KEY, adapter TEXT NOT NULL, "
    "target TEXT NOT NULL, session_id TEXT NOT NULL DEFAULT 'default', "
    "background INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'running', "
    "created_at DATETIME NOT NULL, completed_at DATETIME, error TEXT)";
constexpr char kInsert[] =
    "INSERT INTO runs (run_id, adapter, target, session_id, background, status, created_at) "
    "VALUES (?,?,?,?,?,?,?)";
// The run id is the fourth placeholder here but the first in kInsert; the bind indexes, which
// start at 1, follow the order of the question marks.
constexpr char kComplete[] = "UPDATE runs SET status=?, completed_at=?, error=? WHERE run_id=?";

// A fresh folder per benchmark iteration, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::filesystem::path base = std::filesystem::exists("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "store_bench.XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // path may be taken from `tmpl` only after the call.
    if (!mkdtemp(tmpl.data())) abort();
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // mode=rwc lets SQLite create the file, as the new folder holds none yet. The query part counts
  // only when the name is opened as a URI.
  std::string Dsn() const {
    return "file:" + (path_ / "vumo.db").string() + "?cache=shared&mode=rwc";
  }

 private:
  std::filesystem::path path_;
};

std::string RunId(int i) { return "run-" + std::to_string(i); }

void BM_Store(benchmark::State& state) {
  const vumo::Context ctx = vumo::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    // Declared before `store`, so it is destroyed after it and the folder outlives the store using
    // it.
    TempDir dir;
    auto store = Store::New(dir.Dsn(), vumo::observability::NopLogger());
    if (!store.ok()) state.SkipWithError(store.error().message().c_str());
    state.ResumeTiming();
    for (int i = 0; i < kRuns; ++i) {
      RunRecord rec{.RunID = RunId(i),
                    .Adapter = "mock",
                    .Target = "echo",
                    .SessionID = "",
                    .Background = false,
                    .Status = "running",
                    .CreatedAt = std::chrono::system_clock::now(),
                    .CompletedAt = std::nullopt,
                    .Error = ""};
      // The returned error tests true on failure, so the branch is taken only when the insert did
      // not succeed.
      if ((*store)->InsertRun(ctx, rec)) state.SkipWithError("insert failed");
      if ((*store)->CompleteRun(ctx, rec.RunID, "completed", "")) {
        state.SkipWithError("complete failed");
      }
    }
    state.PauseTiming();
    (*store)->Close();
    state.ResumeTiming();
  }
  // An item is a whole run, insert plus completion: 3 iterations report 30,000 items, not 60,000.
  state.SetItemsProcessed(state.iterations() * kRuns);
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so `v` must stay alive and
// unchanged until the statement has been stepped and reset or bound anew. Passing a temporary
// would leave it dangling.
void Bind(sqlite3_stmt* st, int i, const std::string& v) {
  sqlite3_bind_text(st, i, v.data(), int(v.size()), SQLITE_STATIC);
}

void BM_SqliteDirect(benchmark::State& state) {
  for (auto _ : state) {
    // Opening, creating the table and preparing both statements stay outside the timing; the
    // statements are then reused for all runs.
    state.PauseTiming();
    TempDir dir;
    sqlite3* db = nullptr;
    sqlite3_open_v2(dir.Dsn().c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* done = nullptr;
    sqlite3_prepare_v2(db, kInsert, -1, &ins, nullptr);
    sqlite3_prepare_v2(db, kComplete, -1, &done, nullptr);
    state.ResumeTiming();
    for (int i = 0; i < kRuns; ++i) {
      const std::string id = RunId(i);
      const std::string created = FormatTime(std::chrono::system_clock::now());
      Bind(ins, 1, id);
      sqlite3_bind_text(ins, 2, "mock", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, "echo", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 4, "default", -1, SQLITE_STATIC);
      sqlite3_bind_int(ins, 5, 0);
      sqlite3_bind_text(ins, 6, "running", -1, SQLITE_STATIC);
      Bind(ins, 7, created);
      // No transaction is opened around the loop, so each step commits on its own.
      if (sqlite3_step(ins) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      // A statement must be reset before its parameters can be bound again for the next run.
      sqlite3_reset(ins);

      const std::string completed = FormatTime(std::chrono::system_clock::now());
      sqlite3_bind_text(done, 1, "completed", -1, SQLITE_STATIC);
      Bind(done, 2, completed);
      sqlite3_bind_text(done, 3, "", -1, SQLITE_STATIC);
      Bind(done, 4, id);
      if (sqlite3_step(done) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(done);
    }
    state.PauseTiming();
    // Statements are finalized first because sqlite3_close refuses to close a connection that
    // still has any.
    sqlite3_finalize(ins);
    sqlite3_finalize(done);
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRuns);
}

BENCHMARK(BM_SqliteDirect)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Store)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
