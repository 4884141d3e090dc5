// What a run's processes cost the machine, read once they have ended: from the run's
// control group where it has one, otherwise from the kernel's accounting of the direct
// child (wait4), which sees neither helpers that escaped nor their memory.
#pragma once

#include <cstdint>
#include <optional>

namespace vumo {

struct ResourceUsage {
  // User plus system CPU time of every process counted, in seconds.
  double cpu_seconds = 0;
  // The largest resident memory seen: the group's peak, or the child's max RSS.
  std::optional<uint64_t> peak_memory_bytes{};
  // How many processes the run started, where that can be known (a group's pids.peak
  // is the most alive at once, which is the figure the kernel keeps).
  std::optional<uint64_t> processes{};
  // True when the figures come from a control group, false from the child alone.
  bool from_group = false;
};

}  // namespace vumo
