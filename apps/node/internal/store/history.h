// History: the run history read by a person, beside a node that may be writing it. It
// opens the database file read-only (it never creates, migrates or locks it, and a node
// that has it open keeps writing undisturbed), and reads tables of any earlier node: a
// column that an older table lacks reads as unknown.
//
// A node commits through a write-ahead log, which readers never wait for. A database held
// by a writer that shuts readers out (a rollback journal's exclusive lock) is waited for up
// to `kHistoryBusyWait`, then refused with ErrHistoryLocked.
//
// Not safe for concurrent use: one reader per thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "apps/node/internal/store/store.h"

namespace vumo::store {

inline constexpr std::chrono::seconds kHistoryBusyWait{2};

// "no run history": the file does not exist, or holds no `runs` table.
const vumo::Error& ErrNoHistory();
// "the run history is locked by another process".
const vumo::Error& ErrHistoryLocked();

struct HistoryQuery {
  std::string status;  // only rows of this status; empty: every status
  size_t limit = 0;    // at most this many rows; 0: all
};

class History {
 public:
  // Opens the file at `path` (a plain path, not a URI). Errors: ErrNoHistory wrapped with
  // the path, or "open <path>: <reason>".
  static Result<std::unique_ptr<History>> Open(const std::string& path);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // The rows of `q`, newest first (the order the node admitted or refused the runs in).
  // Errors: ErrNoHistory (no `runs` table), ErrHistoryLocked, or SQLite's reason.
  Result<std::vector<RunRecord>> Newest(const HistoryQuery& q);

 private:
  History(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  vumo::Error failed(int rc) const;

  sqlite3* db_;
  const std::string path_;
};

}  // namespace vumo::store
