// Store: the node's SQLite database. It holds two tables:
//  - `runs`, the run history: one row per admitted or rejected run, written when the run
//    starts or is refused and updated when it ends (InsertRun, CompleteRun, CompleteRuns,
//    GetRun);
//  - `conversations`, the identifiers of agent conversations that outlive the node
//    (codex-exec and antigravity-print sessions), one row per adapter instance, mode,
//    target and session (LoadConversations, SaveConversation, ForgetConversation: the
//    ConversationStore the CLI adapter's resumable sessions are given).
//
// The database has exactly one connection. Every statement runs on it under the store's
// mutex, so concurrent runs' inserts and completions follow one another; all operations
// are safe to call from any thread. A write that meets a lock held by another process
// waits for it (up to 5 s, or until the caller's context ends) instead of failing at once.
//
// One node process at a time owns a history file: the store holds an exclusive lock on
// "<file>.lock" beside it for as long as it is open, so a second node on the same
// workspace is refused at start instead of rewriting the first node's rows. Holding the
// lock also makes every row still "running" at opening a leftover of an earlier process
// (one that was killed or crashed): those rows are recorded "failed" with
// kInterruptedReason.
//
// Callers treat every error as something to log: a failed write never stops a run.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/runtime/adapter.h"
#include "apps/node/internal/runtime/run_cost.h"
#include "apps/node/internal/store/timestamp.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/posix.h"
#include "packages/base/result.h"
#include "packages/observability/logger.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vumo::store {

// One row of `runs`.
struct RunRecord {
  std::string RunID;
  std::string Adapter;
  std::string Target;
  std::string SessionID;  // "default" is written when empty
  bool Background = false;
  std::string Status;  // "running", "completed", "failed", "cancelled" or "rejected"
  Time CreatedAt;
  std::optional<Time> CompletedAt;  // none while the run is running
  std::string Error;                // empty while running and for completed/cancelled runs
  runtime::RunCost Cost;            // what the run cost, as far as it is known; none while running
};

// The error text of a row that an earlier node process left "running".
inline constexpr const char* kInterruptedReason = "node stopped before the run ended";

// Also keeps the identifiers of agent conversations that outlive the node, in the table
// `conversations` of the same file.
class Store final : public runtime::ConversationStore {
 public:
  // Opens the database named by `dsn` (a "file:" URI such as
  // "file:/var/lib/vumo/vumo.db?cache=shared&mode=rwc", or a plain path), creates the
  // `runs` table if missing, brings a table of an older node up to date and records the
  // runs an earlier process left "running" as "failed" (logging their count as a
  // warning). Errors: "store: open <dsn>: ...", "store: lock <file>.lock: another node is
  // using this run history" (or the system's reason), "store: migrate: ...", "store:
  // migrate runs: ...".
  //
  // Shared ownership lets run tasks that outlive shutdown still call a closed store
  // (they get an error) instead of a destroyed one.
  static Result<std::shared_ptr<Store>> New(std::string_view dsn, observability::LoggerPtr logger);

  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes a new row from `rec` (not `CompletedAt` nor `Error`, which stay NULL). A run id
  // that already has a row fails on the primary key. A "running" row reaches the disk
  // with the next synced write (its run's final row at the latest); every other row, and
  // every completion, is on the disk when the call returns.
  vumo::Error InsertRun(const Context& ctx, const RunRecord& rec);

  // Sets the row's status, completion time (now), error text and what the run cost (an
  // unknown figure stays NULL). A run id without a row changes nothing and is no error.
  vumo::Error CompleteRun(const Context& ctx, std::string_view run_id, std::string_view status,
                          std::string_view error_text, const runtime::RunCost& cost = {});

  // CompleteRun for each of `run_ids` in one transaction: all rows change or none.
  vumo::Error CompleteRuns(const Context& ctx, const std::vector<std::string>& run_ids,
                           std::string_view status, std::string_view error_text);

  // The row of `run_id`, or none when there is no such row.
  Result<std::optional<RunRecord>> GetRun(const Context& ctx, std::string_view run_id);

  // The conversations of one adapter instance, ordered by mode, target and session; a
  // save replaces the row of the same key, a forget deletes it.
  Result<std::vector<runtime::ConversationRecord>> LoadConversations(
      const Context& ctx, std::string_view adapter) override;
  vumo::Error SaveConversation(const Context& ctx, const runtime::ConversationRecord& rec) override;
  vumo::Error ForgetConversation(const Context& ctx,
                                 const runtime::ConversationRecord& rec) override;

  // Closes the database. Only the first call does anything; later operations fail with
  // "database is closed".
  vumo::Error Close();

 private:
  struct Statements;
  class Operation;

  Store(sqlite3* db, std::string dsn, observability::LoggerPtr logger);
  vumo::Error lockHistory();
  void useWriteAheadLog();
  void recordInterruptedRuns();
  static int OnBusy(void* self, int attempt);
  vumo::Error CloseLocked();

  const std::string dsn_;
  const observability::LoggerPtr logger_;

  // The one pooled connection: held for the whole of every statement, so statements
  // never interleave on the connection or its prepared statements.
  std::mutex mu_;
  sqlite3* db_ = nullptr;                             // null once closed
  std::unique_ptr<Statements> stmts_;                 // prepared once, reset after each use
  const Context* op_ctx_ = nullptr;                   // the running statement's context, for OnBusy
  std::chrono::steady_clock::time_point busy_since_;  // when the current lock wait began
  UniqueFd lock_;  // the history's lock file, locked while open; none for a memory database
};

}  // namespace vumo::store
