#include "apps/node/internal/store/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>
#include <utility>

#include "apps/node/internal/store/run_row.h"

namespace vumo::store {

namespace {

using observability::ErrField;

constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS runs ("
    "run_id TEXT PRIMARY KEY, "
    "adapter TEXT NOT NULL, "
    "target TEXT NOT NULL, "
    "session_id TEXT NOT NULL DEFAULT 'default', "
    "background INTEGER NOT NULL DEFAULT 0, "
    "status TEXT NOT NULL DEFAULT 'running', "
    "created_at DATETIME NOT NULL, "
    "completed_at DATETIME, "
    "error TEXT, "
    "cpu_seconds REAL, "
    "peak_memory_bytes INTEGER, "
    "processes INTEGER, "
    "input_tokens INTEGER, "
    "output_tokens INTEGER, "
    "cost_usd REAL, "
    "usage_source TEXT)";
constexpr char kInsert[] =
    "INSERT INTO runs (run_id, adapter, target, session_id, background, status, created_at) "
    "VALUES (?,?,?,?,?,?,?)";
constexpr char kComplete[] =
    "UPDATE runs SET status=?, completed_at=?, error=?, cpu_seconds=?, peak_memory_bytes=?, "
    "processes=?, input_tokens=?, output_tokens=?, cost_usd=?, usage_source=? WHERE run_id=?";
constexpr char kRecordInterrupted[] =
    "UPDATE runs SET status='failed', completed_at=?, error=? WHERE status='running'";
const std::string kSelect = fmt::format("SELECT {} FROM runs WHERE run_id=?", kRunColumns);

// The identifiers of agent conversations that outlive the node (codex-exec and
// antigravity-print sessions), one row per adapter instance, mode, target and session.
constexpr char kCreateConversations[] =
    "CREATE TABLE IF NOT EXISTS conversations ("
    "adapter TEXT NOT NULL, "
    "mode TEXT NOT NULL, "
    "target TEXT NOT NULL, "
    "session_id TEXT NOT NULL, "
    "external_id TEXT NOT NULL, "
    "updated_at DATETIME NOT NULL, "
    "PRIMARY KEY (adapter, mode, target, session_id))";
constexpr char kSaveConversation[] =
    "INSERT INTO conversations (adapter, mode, target, session_id, external_id, updated_at) "
    "VALUES (?,?,?,?,?,?) ON CONFLICT (adapter, mode, target, session_id) DO UPDATE SET "
    "external_id=excluded.external_id, updated_at=excluded.updated_at";
constexpr char kForgetConversation[] =
    "DELETE FROM conversations WHERE adapter=? AND mode=? AND target=? AND session_id=?";
constexpr char kLoadConversations[] =
    "SELECT mode, target, session_id, external_id FROM conversations WHERE adapter=? "
    "ORDER BY mode, target, session_id";

// How long a statement waits for a lock held by another connection to the same file.
constexpr auto kBusyTimeout = std::chrono::seconds(5);

const Error& ErrClosed() {
  static const Error err = Error::New("database is closed");
  return err;
}

Error SqliteError(sqlite3* db) { return Error::New(sqlite3_errmsg(db)); }

Error Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return {};
  Error err = Error::New(msg ? msg : sqlite3_errmsg(db));
  sqlite3_free(msg);
  return err;
}

// Text parameters point into the caller's strings (SQLITE_STATIC); bindings are cleared
// right after the statement ran, before those strings can go away.
void BindText(sqlite3_stmt* st, int i, std::string_view v) {
  sqlite3_bind_text64(st, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// The columns of a run's cost, in table order, with their declared types.
constexpr std::pair<const char*, const char*> kCostColumns[] = {
    {"cpu_seconds", "REAL"},     {"peak_memory_bytes", "INTEGER"}, {"processes", "INTEGER"},
    {"input_tokens", "INTEGER"}, {"output_tokens", "INTEGER"},     {"cost_usd", "REAL"},
    {"usage_source", "TEXT"},
};

// The column names of `runs`, read once with PRAGMA table_info (the name is the second
// value of each row).
Result<std::set<std::string>> ColumnNames(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(runs)", -1, &st, nullptr) != SQLITE_OK) {
    return SqliteError(db);
  }
  std::set<std::string> names;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) names.insert(ColumnText(st, 1));
  Error err = rc == SQLITE_DONE ? Error() : SqliteError(db);
  sqlite3_finalize(st);
  if (err) return err;
  return names;
}

// Brings a `runs` table written by an earlier node up to the current columns. Each step
// checks for its column first, so a migration cut short is finished on the next start.
Error Migrate(sqlite3* db) {
  auto cols = ColumnNames(db);
  if (!cols.ok()) return cols.error();
  const auto has = [&](const char* c) { return cols->count(c) > 0; };
  if (!has("session_id")) {
    if (auto err = Exec(db,
                        "ALTER TABLE runs ADD COLUMN session_id TEXT NOT NULL DEFAULT "
                        "'default'")) {
      return err;
    }
  }
  if (!has("background")) {
    if (auto err = Exec(db, "ALTER TABLE runs ADD COLUMN background INTEGER NOT NULL DEFAULT 0")) {
      return err;
    }
  }
  if (!has("target")) {
    const char* sql = has("model") ? "ALTER TABLE runs RENAME COLUMN model TO target"
                                   : "ALTER TABLE runs ADD COLUMN target TEXT NOT NULL DEFAULT ''";
    if (auto err = Exec(db, sql)) return err;
  }
  // What a run cost: unknown (NULL) for the rows written before these columns.
  for (const auto& [name, type] : kCostColumns) {
    if (has(name)) continue;
    if (auto err = Exec(db, fmt::format("ALTER TABLE runs ADD COLUMN {} {}", name, type).c_str())) {
      return err;
    }
  }
  return {};
}

}  // namespace

// The three statements, each prepared on first use and then kept for the connection's
// life. Preparing lazily keeps a table that a statement cannot run against from failing
// the store's opening: the statement's own calls fail instead, and callers log them.
struct Store::Statements {
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* complete = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* saveConversation = nullptr;
  sqlite3_stmt* forgetConversation = nullptr;
  sqlite3_stmt* loadConversations = nullptr;

  static Result<sqlite3_stmt*> Get(sqlite3* db, sqlite3_stmt*& st, const char* sql) {
    if (!st &&
        sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      return SqliteError(db);
    }
    return st;
  }
  ~Statements() {
    sqlite3_finalize(insert);
    sqlite3_finalize(complete);
    sqlite3_finalize(select);
    sqlite3_finalize(saveConversation);
    sqlite3_finalize(forgetConversation);
    sqlite3_finalize(loadConversations);
  }
};

// One statement's turn on the connection: holds the connection, refuses to start on a
// closed store or an ended context, lets OnBusy see the context, and leaves the statement
// reset with its bindings cleared.
class Store::Operation {
 public:
  Operation(Store& s, const Context& ctx, std::string_view step)
      : s_(s), lock_(s.mu_), ctx_(ctx), step_(step) {
    if (!s_.db_) {
      err_ = Wrap(ErrClosed(), step);
    } else if (ctx.Done()) {
      err_ = Wrap(ctx.Err(), step);
    } else {
      s_.op_ctx_ = &ctx;
    }
  }
  ~Operation() {
    if (st_) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
    s_.op_ctx_ = nullptr;
  }

  // The failure that kept the operation from starting, if any.
  const Error& refused() const { return err_; }

  // The statement, prepared on first use; reset when the operation ends.
  Result<sqlite3_stmt*> Use(sqlite3_stmt*& slot, const char* sql) {
    auto st = Statements::Get(s_.db_, slot, sql);
    if (!st.ok()) return Wrap(st.error(), step_);
    return st_ = *st;
  }

  // The error for a step that returned `rc`: the context's reason when it ended while the
  // statement waited for a lock, otherwise SQLite's message.
  Error Failed(int rc) const {
    if ((rc & 0xff) == SQLITE_BUSY && ctx_.Done()) return Wrap(ctx_.Err(), step_);
    return Wrap(SqliteError(s_.db_), step_);
  }

 private:
  Store& s_;
  std::lock_guard<std::mutex> lock_;
  const Context& ctx_;
  const std::string_view step_;
  sqlite3_stmt* st_ = nullptr;
  Error err_;
};

namespace {

// The file a data source name opens: the path of a "file:" URI (after an empty or
// "localhost" authority, before its query, percent escapes decoded), or the name itself;
// empty for a memory database or a read-only open.
std::string databaseFile(std::string_view dsn) {
  if (dsn.empty() || dsn == ":memory:") return "";
  if (dsn.substr(0, 5) != "file:") return std::string(dsn);
  std::string_view rest = dsn.substr(5);
  size_t end = rest.find_first_of("?#");
  std::string_view query = end == rest.npos ? "" : rest.substr(end);
  // A memory database has no file, and a read-only open must not make one.
  if (query.find("mode=memory") != query.npos || query.find("mode=ro") != query.npos) return "";
  rest = rest.substr(0, end);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == rest.npos) return "";
    rest.remove_prefix(slash);
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  for (size_t i = 0; i < rest.size(); i++) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path == ":memory:") return "";
  return path;
}

// The history holds tools' error output and conversation identifiers: a new file is made
// for the node's user only before SQLite opens it, and SQLite gives its journals the
// mode of the database file. An existing file keeps the mode its owner chose.
void createPrivate(std::string_view dsn) {
  std::string path = databaseFile(dsn);
  if (path.empty()) return;
  // Any failure here is SQLite's to report when it opens the same path.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

}  // namespace

Result<std::shared_ptr<Store>> Store::New(std::string_view dsn, observability::LoggerPtr logger) {
  const std::string name(dsn);
  sqlite3* db = nullptr;
  createPrivate(name);
  // One connection for the store's life; the mutex in Store serialises its use.
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    Error err = db ? SqliteError(db) : Error::New(sqlite3_errstr(rc));
    sqlite3_close(db);
    return Errorf("store: open {}: {}", name, err.message());
  }
  std::shared_ptr<Store> s(new Store(db, name, std::move(logger)));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_handler(db, &Store::OnBusy, s.get());

  if (auto err = s->lockHistory()) {
    s->Close();
    return err;
  }
  s->useWriteAheadLog();
  if (auto err = Exec(db, kCreateTable)) {
    s->Close();
    return Wrap(err, "store: migrate");
  }
  if (auto err = Migrate(db)) {
    s->Close();
    return Wrap(err, "store: migrate runs");
  }
  if (auto err = Exec(db, kCreateConversations)) {
    s->Close();
    return Wrap(err, "store: migrate");
  }
  s->recordInterruptedRuns();
  if (s->logger_) s->logger_->Info("store ready", {{"dsn", name}});
  return s;
}

// flock, not SQLite's own locks: those are taken per transaction, and an exclusive
// locking mode would shut out an operator reading the history while the node runs. The
// lock goes with the descriptor, so a killed node never leaves it held.
Error Store::lockHistory() {
  const char* file = sqlite3_db_filename(db_, "main");
  if (file == nullptr || *file == '\0') return {};  // a memory database: nothing to share
  const std::string path = std::string(file) + ".lock";
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return Errorf("store: lock {}: {}", path, ErrnoText(errno));
  int rc;
  while ((rc = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return Errorf("store: lock {}: another node is using this run history", path);
    }
    return Errorf("store: lock {}: {}", path, ErrnoText(errno));
  }
  lock_ = std::move(fd);
  return {};
}

// A write-ahead log lets a row be written without waiting for the disk and still never
// leaves a damaged file: a commit appends to the log, and the next synced commit makes
// every earlier one durable too. Every commit is synced by default ("FULL"); InsertRun
// relaxes it for a run's first row only. Without the log (a memory database, a file
// system without shared memory) the rollback journal stays, every commit synced.
void Store::useWriteAheadLog() {
  if (Error err = Exec(db_, "PRAGMA journal_mode=WAL"); err && logger_) {
    logger_->Warn("store: write-ahead log unavailable", {ErrField(err)});
  }
  if (Error err = Exec(db_, "PRAGMA synchronous=FULL"); err && logger_) {
    logger_->Warn("store: synchronous writes", {ErrField(err)});
  }
}

// Rows still "running" belong to no live run: this process has admitted none yet, and the
// lock keeps every other process out. A failure here costs only the correction.
void Store::recordInterruptedRuns() {
  std::lock_guard lock(mu_);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, kRecordInterrupted, -1, &st, nullptr) != SQLITE_OK) {
    if (logger_) logger_->Warn("store: record interrupted runs", {ErrField(SqliteError(db_))});
    return;
  }
  const std::string now = FormatTime(std::chrono::system_clock::now());
  BindText(st, 1, now);
  BindText(st, 2, kInterruptedReason);
  const int rc = sqlite3_step(st);
  const Error err = rc == SQLITE_DONE ? Error() : SqliteError(db_);
  sqlite3_finalize(st);
  if (err) {
    if (logger_) logger_->Warn("store: record interrupted runs", {ErrField(err)});
    return;
  }
  const int64_t count = sqlite3_changes64(db_);
  if (count > 0 && logger_) {
    logger_->Warn("runs left running by an earlier node recorded failed", {{"count", count}});
  }
}

Store::Store(sqlite3* db, std::string dsn, observability::LoggerPtr logger)
    : dsn_(std::move(dsn)),
      logger_(std::move(logger)),
      db_(db),
      stmts_(std::make_unique<Statements>()) {}

Store::~Store() { Close(); }

// Waits for a lock held by another connection: backs off for up to the busy timeout per
// lock, and gives up at once when the running statement's context ends.
int Store::OnBusy(void* self, int attempt) {
  auto* s = static_cast<Store*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) s->busy_since_ = now;
  const auto left = kBusyTimeout - (now - s->busy_since_);
  if (left <= Duration::zero()) return 0;
  const std::chrono::milliseconds backoff(std::min(1 << std::min(attempt, 6), 50));
  const Duration pause = std::min<Duration>(backoff, left);
  if (s->op_ctx_) return s->op_ctx_->WaitFor(pause) ? 0 : 1;
  std::this_thread::sleep_for(pause);
  return 1;
}

Error Store::InsertRun(const Context& ctx, const RunRecord& rec) {
  Operation op(*this, ctx, "store: insert run");
  if (op.refused()) return op.refused();
  const std::string created = FormatTime(rec.CreatedAt);
  auto used = op.Use(stmts_->insert, kInsert);
  if (!used.ok()) return used.error();
  sqlite3_stmt* st = *used;
  BindText(st, 1, rec.RunID);
  BindText(st, 2, rec.Adapter);
  BindText(st, 3, rec.Target);
  BindText(st, 4, rec.SessionID.empty() ? std::string_view("default") : rec.SessionID);
  sqlite3_bind_int(st, 5, rec.Background ? 1 : 0);
  BindText(st, 6, rec.Status);
  BindText(st, 7, created);
  // A "running" row is committed without waiting for the disk: the tool starts sooner,
  // and the run's final row, synced, makes it durable with it. A power cut in between
  // loses only the record that the run started. A rejected row is final: synced now.
  const bool provisional = rec.Status == "running";
  if (provisional) (void)Exec(db_, "PRAGMA synchronous=NORMAL");
  const int rc = sqlite3_step(st);
  Error err = rc == SQLITE_DONE ? Error() : op.Failed(rc);  // before the pragma's own message
  if (provisional) (void)Exec(db_, "PRAGMA synchronous=FULL");
  return err;
}

Error Store::CompleteRun(const Context& ctx, std::string_view run_id, std::string_view status,
                         std::string_view error_text, const runtime::RunCost& cost) {
  Operation op(*this, ctx, "store: complete run");
  if (op.refused()) return op.refused();
  const std::string completed = FormatTime(std::chrono::system_clock::now());
  auto used = op.Use(stmts_->complete, kComplete);
  if (!used.ok()) return used.error();
  sqlite3_stmt* st = *used;
  BindText(st, 1, status);
  BindText(st, 2, completed);
  BindText(st, 3, error_text);
  BindRunCost(st, 4, cost);
  BindText(st, 11, run_id);
  const int rc = sqlite3_step(st);
  return rc == SQLITE_DONE ? Error() : op.Failed(rc);
}

Error Store::CompleteRuns(const Context& ctx, const std::vector<std::string>& run_ids,
                          std::string_view status, std::string_view error_text) {
  Operation op(*this, ctx, "store: complete runs");
  if (op.refused()) return op.refused();
  if (run_ids.empty()) return {};
  const std::string completed = FormatTime(std::chrono::system_clock::now());
  auto used = op.Use(stmts_->complete, kComplete);
  if (!used.ok()) return used.error();
  sqlite3_stmt* st = *used;
  // One transaction: one write to the disk for the lot, and no half-recorded set.
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return op.Failed(rc);
  for (const std::string& id : run_ids) {
    BindText(st, 1, status);
    BindText(st, 2, completed);
    BindText(st, 3, error_text);
    BindRunCost(st, 4, {});  // stopped by the node: what they cost is not known
    BindText(st, 11, id);
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
      Error err = op.Failed(rc);
      (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return err;
    }
  }
  rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Error err = op.Failed(rc);
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  }
  return {};
}

Result<std::optional<RunRecord>> Store::GetRun(const Context& ctx, std::string_view run_id) {
  Operation op(*this, ctx, "store: get run");
  if (op.refused()) return op.refused();
  auto used = op.Use(stmts_->select, kSelect.c_str());
  if (!used.ok()) return used.error();
  sqlite3_stmt* st = *used;
  BindText(st, 1, run_id);
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return std::optional<RunRecord>();
  if (rc != SQLITE_ROW) return op.Failed(rc);

  Result<RunRecord> rec = ReadRunRow(st);
  if (!rec.ok()) return Wrap(rec.error(), "store: get run");
  return std::optional<RunRecord>(std::move(rec).value());
}

Error Store::Close() {
  std::lock_guard lock(mu_);
  return CloseLocked();
}

Error Store::CloseLocked() {
  if (!db_) return {};
  stmts_.reset();
  // Every statement is finalized, so the close cannot be refused as busy.
  const int rc = sqlite3_close_v2(db_);
  Error err = rc == SQLITE_OK ? Error() : Wrap(Error::New(sqlite3_errstr(rc)), "store: close");
  db_ = nullptr;
  lock_.reset();  // after the database, so no other node writes while this one still can
  return err;
}

namespace {

// Binds the four columns that name a conversation, in the order both statements use.
void BindConversationKey(sqlite3_stmt* st, const runtime::ConversationRecord& rec) {
  BindText(st, 1, rec.adapter);
  BindText(st, 2, rec.mode);
  BindText(st, 3, rec.target);
  BindText(st, 4, rec.session_id);
}

}  // namespace

Error Store::SaveConversation(const Context& ctx, const runtime::ConversationRecord& rec) {
  Operation op(*this, ctx, "store: save conversation");
  if (op.refused()) return op.refused();
  const std::string updated = FormatTime(std::chrono::system_clock::now());
  auto used = op.Use(stmts_->saveConversation, kSaveConversation);
  if (!used.ok()) return used.error();
  sqlite3_stmt* st = *used;
  BindConversationKey(st, rec);
  BindText(st, 5, rec.external_id);
  BindText(st, 6, updated);
  const int rc = sqlite3_step(st);
  return rc == SQLITE_DONE ? Error() : op.Failed(rc);
}

Error Store::ForgetConversation(const Context& ctx, const runtime::ConversationRecord& rec) {
  Operation op(*this, ctx, "store: forget conversation");
  if (op.refused()) return op.refused();
  auto used = op.Use(stmts_->forgetConversation, kForgetConversation);
  if (!used.ok()) return used.error();
  sqlite3_stmt* st = *used;
  BindConversationKey(st, rec);
  const int rc = sqlite3_step(st);
  return rc == SQLITE_DONE ? Error() : op.Failed(rc);
}

Result<std::vector<runtime::ConversationRecord>> Store::LoadConversations(
    const Context& ctx, std::string_view adapter) {
  Operation op(*this, ctx, "store: load conversations");
  if (op.refused()) return op.refused();
  auto used = op.Use(stmts_->loadConversations, kLoadConversations);
  if (!used.ok()) return used.error();
  sqlite3_stmt* st = *used;
  BindText(st, 1, adapter);
  std::vector<runtime::ConversationRecord> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    out.push_back({.adapter = std::string(adapter),
                   .mode = ColumnText(st, 0),
                   .target = ColumnText(st, 1),
                   .session_id = ColumnText(st, 2),
                   .external_id = ColumnText(st, 3)});
  }
  if (rc != SQLITE_DONE) return op.Failed(rc);
  return out;
}

}  // namespace vumo::store
