// What an agent tool itself says a run used of its model: the tokens the model counted and,
// where the tool prices them, what the calls cost. The node's own figure is a count of
// words; a tool that reports its model's count is believed instead.
//
// Each JSON-lines format has its reader, fed every line of the run (the same trimmed lines
// the emitters see):
//  - "claude-json" (Claude Code's stream-json): the closing "result" line's `usage`
//    (input = fresh input + cache writes + cache reads, the tokens the model read) and
//    `total_cost_usd`;
//  - "codex-json" (`codex exec --json`): each `turn.completed`'s `usage`, summed over turns
//    (its input already includes the cached part); no cost;
//  - "opencode-json" (`opencode run --format json`): each `step_finish` part's `tokens`
//    (input + cache reads and writes; output + reasoning) and `cost`, summed over steps;
//  - "cline-json" (Cline 3's --json): the closing `run_result`'s `aggregateUsage` (its
//    `usage` when there is none), or until then the latest running totals of an
//    `agent_event` of type "usage"; input + cache reads and writes, and `totalCost`.
// Other formats carry no usage the node knows of.
//
// A reader belongs to one run and one task; not safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "apps/node/internal/runtime/records.h"
#include "apps/node/internal/runtime/run_cost.h"
#include "packages/base/resource_usage.h"

namespace vumo::adapters::cli {

struct toolUsage {
  runtime::UsageStats tokens;
  std::optional<double> cost_usd;  // only where the tool prices the calls
};

class toolUsageReader {
 public:
  virtual ~toolUsageReader() = default;

  // The reader for `outputFormat`, or null for a format whose lines carry no usage.
  static std::unique_ptr<toolUsageReader> For(std::string_view outputFormat);

  // One line of the run's output, trimmed and beginning with "{". Lines that are not the
  // format's usage lines, or not JSON, are passed over.
  virtual void Read(std::string_view line) = 0;

  // What the lines read so far report; none until one reported tokens.
  virtual std::optional<toolUsage> Reported() const = 0;
};

// What a run of a tool cost, for its terminal event: the machine's figures of its
// processes, and the model's tokens as the tool reported them (with its price, where it
// gave one), else the node's word counts. The usage source says which.
runtime::RunCost runCostOf(const ResourceUsage& machine, const toolUsageReader* tool,
                           runtime::UsageStats words);

}  // namespace vumo::adapters::cli
