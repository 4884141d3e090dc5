/*
 * Translates between SQLite columns and run records, keeping NULL for an unknown figure in both
 * directions. ReadRunRow takes columns by position, so its indexes must move with kRunColumns;
 * BindRunCost writes the cost part of that order.
 */
#include "apps/node/internal/store/run_row.h"

#include <sqlite3.h>

#include <limits>

namespace vumo::store {
namespace {

std::optional<double> columnDouble(sqlite3_stmt* st, int i) {
  // sqlite3_column_double returns 0.0 for NULL, so the type is checked first to keep unknown apart
  // from zero.
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(st, i);
}

std::optional<uint64_t> columnCount(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  const int64_t v = sqlite3_column_int64(st, i);
  if (v < 0) return std::nullopt;  // no figure of a run is negative: not ours
  return static_cast<uint64_t>(v);
}

void bindDouble(sqlite3_stmt* st, int i, const std::optional<double>& v) {
  if (v) {
    sqlite3_bind_double(st, i, *v);
  } else {
    sqlite3_bind_null(st, i);
  }
}

// SQLite's integers are signed 64-bit; a count beyond them is clamped, not wrapped.
void bindCount(sqlite3_stmt* st, int i, std::optional<uint64_t> v) {
  if (!v) {
    sqlite3_bind_null(st, i);
    return;
  }
  // A count of 2^63 or more is stored as 2^63 - 1; a plain cast would make it negative, which
  // columnCount reads as unknown.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  sqlite3_bind_int64(st, i, static_cast<int64_t>(std::min(*v, kMax)));
}

}  // namespace

std::string ColumnText(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  // The byte count is asked for after the text, because sqlite3_column_text may convert the value
  // and so change its length.
  return p ? std::string(p, sqlite3_column_bytes(st, i)) : std::string();
}

Result<RunRecord> ReadRunRow(sqlite3_stmt* st) {
  RunRecord rec;
  rec.RunID = ColumnText(st, 0);
  rec.Adapter = ColumnText(st, 1);
  rec.Target = ColumnText(st, 2);
  rec.SessionID = ColumnText(st, 3);
  rec.Background = sqlite3_column_int64(st, 4) != 0;
  rec.Status = ColumnText(st, 5);
  auto created = ParseTime(ColumnText(st, 6));
  if (!created.ok()) return Wrap(created.error(), "created_at");
  rec.CreatedAt = *created;
  if (sqlite3_column_type(st, 7) != SQLITE_NULL) {
    auto completed = ParseTime(ColumnText(st, 7));
    if (!completed.ok()) return Wrap(completed.error(), "completed_at");
    rec.CompletedAt = *completed;
  }
  rec.Error = ColumnText(st, 8);
  runtime::RunCost& c = rec.Cost;
  c.cpu_seconds = columnDouble(st, 9);
  c.peak_memory_bytes = columnCount(st, 10);
  c.processes = columnCount(st, 11);
  const std::optional<uint64_t> in = columnCount(st, 12), out = columnCount(st, 13);
  // One known count is enough for usage, the other becoming 0: 120 and NULL read as 120 in, 0 out.
  // Two NULLs leave usage unset.
  if (in || out) {
    c.usage = runtime::UsageStats{.input_tokens = static_cast<int64_t>(in.value_or(0)),
                                  .output_tokens = static_cast<int64_t>(out.value_or(0))};
  }
  c.cost_usd = columnDouble(st, 14);
  c.usage_source = ColumnText(st, 15);
  return rec;
}

// The store's completing update passes 4 as first, so the figures fill parameters 4 to 10 and the
// run's id follows at 11.
void BindRunCost(sqlite3_stmt* st, int first, const runtime::RunCost& cost) {
  bindDouble(st, first, cost.cpu_seconds);
  bindCount(st, first + 1, cost.peak_memory_bytes);
  bindCount(st, first + 2, cost.processes);
  // A negative token count is stored as 0, and missing usage makes both counts NULL, which
  // ReadRunRow turns back into no usage.
  auto tokens = [&](int64_t n) {
    return cost.usage ? std::optional<uint64_t>(n < 0 ? 0 : n) : std::nullopt;
  };
  bindCount(st, first + 3, tokens(cost.usage ? cost.usage->input_tokens : 0));
  bindCount(st, first + 4, tokens(cost.usage ? cost.usage->output_tokens : 0));
  bindDouble(st, first + 5, cost.cost_usd);
  if (cost.usage_source.empty()) {
    sqlite3_bind_null(st, first + 6);
  } else {
    sqlite3_bind_text64(st, first + 6, cost.usage_source.data(), cost.usage_source.size(),
                        SQLITE_STATIC, SQLITE_UTF8);
  }
}

}  // namespace vumo::store
