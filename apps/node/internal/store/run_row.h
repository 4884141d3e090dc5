// A `runs` row as SQLite hands it out: one reading of it for the store's GetRun and for
// the history listing, so both read every column, its NULLs and its times alike.
#pragma once

#include <string>

#include "apps/node/internal/store/store.h"

namespace vumo::store {

// The columns ReadRunRow expects, in its order, for a SELECT list.
inline constexpr char kRunColumns[] =
    "run_id, adapter, target, session_id, background, status, created_at, completed_at, error, "
    "cpu_seconds, peak_memory_bytes, processes, input_tokens, output_tokens, cost_usd, "
    "usage_source";

// The text of column `i`; empty for NULL.
std::string ColumnText(sqlite3_stmt* st, int i);

// The row the statement stands on, its columns in kRunColumns order. A NULL completion
// time gives none, a NULL error the empty string, a NULL figure an unknown one. A time
// that cannot be read fails with "<column>: cannot parse time ...".
Result<RunRecord> ReadRunRow(sqlite3_stmt* st);

// Binds the seven figures of `cost` to the parameters from `first` on, in kRunColumns
// order (cpu_seconds to usage_source); an unknown figure binds NULL. Text points into
// `cost`, which must outlive the statement's run.
void BindRunCost(sqlite3_stmt* st, int first, const runtime::RunCost& cost);

}  // namespace vumo::store
