// What a run cost: the machine's figures (CPU, memory, processes) and the model's (tokens
// and money, as the tool itself counted them). An adapter puts them on its run's terminal
// event, as the event's usage and metadata, so the edge sees them; the core reads them
// back from that event for the history row and the metrics. Every figure is optional: an
// adapter gives what it can know, and an absent one is unknown, not zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "apps/node/internal/runtime/records.h"

namespace vumo::runtime {

// The metadata keys of a terminal event that carry the cost.
inline constexpr char kMetaCPUSeconds[] = "cpu_seconds";
inline constexpr char kMetaPeakMemoryBytes[] = "peak_memory_bytes";
inline constexpr char kMetaProcesses[] = "processes";
inline constexpr char kMetaCostUSD[] = "cost_usd";
inline constexpr char kMetaUsageSource[] = "usage_source";

// Where a terminal event's `usage` came from: the tool's own count of the model's tokens,
// or the node's count of whitespace-separated words.
inline constexpr char kUsageFromTool[] = "tool";
inline constexpr char kUsageFromWords[] = "words";

struct RunCost {
  std::optional<double> cpu_seconds{};
  std::optional<uint64_t> peak_memory_bytes{};
  std::optional<uint64_t> processes{};
  std::optional<UsageStats> usage{};  // the event's usage
  std::optional<double> cost_usd{};   // what the tool says the model calls cost
  std::string usage_source{};         // kUsageFromTool, kUsageFromWords, or empty: unsaid
};

// Writes `cost` onto `ev`: `usage` when it has one, and a metadata entry per figure it
// has (others are left as they are).
void PutRunCost(const RunCost& cost, RuntimeEvent& ev);

// The cost an event carries. A metadata value that is not a number reads as unknown.
RunCost RunCostOf(const RuntimeEvent& ev);

}  // namespace vumo::runtime
