/*
 * Carries a run's cost through an event's text metadata and back. PutRunCost writes only the
 * figures that are set, and RunCostOf looks up the same keys, so an absent key comes back as unset
 * rather than zero. Token usage bypasses the text and travels in the event's own field.
 */
#include "apps/node/internal/runtime/run_cost.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "packages/base/text.h"

namespace vumo::runtime {
namespace {

template <typename T>
std::optional<T> parseNumber(const TextMap& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  const std::string& s = it->second;
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "12" parses, while "12MB", an empty value or one too large
  // for T gives nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if constexpr (std::is_floating_point_v<T>) {
    // from_chars accepts "inf" and "nan" for a double, so they are turned away here.
    if (!std::isfinite(v) || v < 0) return std::nullopt;
  }
  return v;
}

}  // namespace

void PutRunCost(const RunCost& cost, RuntimeEvent& ev) {
  if (cost.usage) ev.usage = cost.usage;
  if (cost.cpu_seconds) ev.metadata[kMetaCPUSeconds] = FormatFloat(*cost.cpu_seconds);
  if (cost.peak_memory_bytes) {
    ev.metadata[kMetaPeakMemoryBytes] = std::to_string(*cost.peak_memory_bytes);
  }
  if (cost.processes) ev.metadata[kMetaProcesses] = std::to_string(*cost.processes);
  if (cost.cost_usd) ev.metadata[kMetaCostUSD] = FormatFloat(*cost.cost_usd);
  if (!cost.usage_source.empty()) ev.metadata[kMetaUsageSource] = cost.usage_source;
}

RunCost RunCostOf(const RuntimeEvent& ev) {
  RunCost cost;
  cost.usage = ev.usage;
  cost.cpu_seconds = parseNumber<double>(ev.metadata, kMetaCPUSeconds);
  cost.peak_memory_bytes = parseNumber<uint64_t>(ev.metadata, kMetaPeakMemoryBytes);
  cost.processes = parseNumber<uint64_t>(ev.metadata, kMetaProcesses);
  cost.cost_usd = parseNumber<double>(ev.metadata, kMetaCostUSD);
  if (auto it = ev.metadata.find(kMetaUsageSource); it != ev.metadata.end()) {
    cost.usage_source = it->second;
  }
  return cost;
}

}  // namespace vumo::runtime
