#include "apps/node/internal/store/history.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <sstream>

#include "apps/node/internal/store/run_row.h"
#include "packages/base/posix.h"
#include "packages/base/text.h"

namespace vumo::store {
namespace {

// The columns every node has written; the others are read as NULL where a table lacks
// them.
const std::set<std::string> kRequiredColumns = {"run_id", "status", "created_at"};

// The SELECT list in kRunColumns order, with NULL (or the node's default) for a column
// the table does not have.
std::string selectList(const std::set<std::string>& have) {
  std::string list;
  std::istringstream cols(kRunColumns);
  std::string col;
  while (std::getline(cols, col, ',')) {
    while (!col.empty() && col.front() == ' ') col.erase(0, 1);
    if (!list.empty()) list += ", ";
    if (have.count(col)) {
      list += col;
    } else if (col == "session_id") {
      list += "'default'";
    } else if (col == "background") {
      list += "0";
    } else if (col == "target" && have.count("model")) {
      list += "model";  // the table of a node from before targets were named so
    } else if (col == "adapter" || col == "target") {
      list += "''";
    } else {
      list += "NULL";
    }
  }
  return list;
}

}  // namespace

const Error& ErrNoHistory() {
  static const Error e = Error::New("no run history");
  return e;
}

const Error& ErrHistoryLocked() {
  static const Error e = Error::New("the run history is locked by another process");
  return e;
}

Result<std::unique_ptr<History>> History::Open(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return Wrapf(ErrNoHistory(), "{}: {} does not exist", ErrNoHistory().message(), path);
    return Errorf("open {}: {}", path, ErrnoText(errno));
  }
  if (S_ISDIR(st.st_mode)) return Errorf("open {}: is a directory", path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    Error err = Errorf("open {}: {}", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(std::chrono::milliseconds(kHistoryBusyWait).count()));
  return std::unique_ptr<History>(new History(db, path));
}

History::~History() { sqlite3_close_v2(db_); }

Error History::failed(int rc) const {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return Wrapf(ErrHistoryLocked(), "{}: {} ({})", ErrHistoryLocked().message(), path_,
                 sqlite3_errmsg(db_));
  }
  return Errorf("read {}: {}", path_, sqlite3_errmsg(db_));
}

Result<std::vector<RunRecord>> History::Newest(const HistoryQuery& q) {
  // The table's columns first: an older node's table lacks some.
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA table_info(runs)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return failed(rc);
  std::set<std::string> have;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) have.insert(ColumnText(st, 1));
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return failed(rc);
  for (const std::string& col : kRequiredColumns) {
    if (!have.count(col)) {
      return Wrapf(ErrNoHistory(), "{}: {} holds no runs table", ErrNoHistory().message(), path_);
    }
  }

  // rowid order is the order of admission: created_at may be written in other forms by
  // other writers, and its text does not always sort as its time.
  std::string sql = fmt::format("SELECT {} FROM runs", selectList(have));
  if (!q.status.empty()) sql += " WHERE status=?1";
  sql += " ORDER BY rowid DESC";
  if (q.limit > 0) sql += fmt::format(" LIMIT {}", q.limit);
  rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) return failed(rc);
  if (!q.status.empty()) {
    sqlite3_bind_text64(st, 1, q.status.data(), q.status.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  std::vector<RunRecord> rows;
  Error err;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Result<RunRecord> rec = ReadRunRow(st);
    if (!rec.ok()) {
      err = Errorf("read {}: run {}: {}", path_, Quote(ColumnText(st, 0)), rec.error().message());
      break;
    }
    rows.push_back(std::move(rec).value());
  }
  if (!err && rc != SQLITE_DONE) err = failed(rc);
  sqlite3_finalize(st);
  if (err) return err;
  return rows;
}

}  // namespace vumo::store
