// `vumo-node runs`: the newest runs of a node's history, for a person (an aligned table)
// or a program (one JSON object per line), read from the history file while the node may
// be writing it.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

#include "packages/base/error.h"

namespace vumo::cmd {

// Where a node keeps its history when the edge names no workspace: its working directory.
inline constexpr char kDefaultHistoryFile[] = "vumo.db";
inline constexpr size_t kDefaultRunsLimit = 20;

struct RunsOptions {
  std::string db = kDefaultHistoryFile;
  std::string status;                // empty: every status
  size_t limit = kDefaultRunsLimit;  // 0: every run
  bool json = false;
};

// Writes the runs to `out`. A history with no runs (of the status asked for) says so: on
// `out` as a table would, on `notice` with --json, which keeps `out` JSON lines only.
// Errors: an unknown status, a history that does not exist, a locked or unreadable one.
Error ListRuns(const RunsOptions& opts, std::ostream& out, std::ostream& notice);

}  // namespace vumo::cmd
