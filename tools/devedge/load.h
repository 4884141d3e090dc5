// The development edge's load mode, as an edge that schedules on terminal events drives a
// node: keep a number of runs in flight on one target and send the next the moment one
// ends. loadTally keeps the score from the run events as they arrive: which runs ended and
// how, every refusal, and how many terminal events each run got.
//
// Safe for concurrent use: events arrive on the link's task while the sender waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "packages/base/signal.h"
#include "vumo/runtime.pb.h"

namespace vumo::devedge {

class loadTally {
 public:
  // Notes a run as sent; its terminal event is awaited from now on.
  void Sent(const std::string& runID);
  // Takes one run event (any run, any type).
  void OnEvent(const vumo::RunEvent& ev);
  // Waits up to `limit` for a sent run's first terminal event; the run's id, or none.
  std::optional<std::string> WaitEnded(Duration limit);

  // Refusal lines, one per refused run: "[edge] run r refused: <error>".
  std::vector<std::string> Refusals() const;
  // "[edge] load runs=N ended=N completed=N refused=N failed=N cancelled=N
  // terminal_per_run={1:N} seconds=S runs_per_sec=R", with `took` the whole load's time.
  std::string Summary(Duration took) const;
  // Every run ended exactly once with "complete".
  bool AllCompletedOnce() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::set<std::string> sent_;
  std::deque<std::string> endedQueue_;
  std::map<std::string, int> terminals_;      // terminal events per sent run
  std::map<std::string, std::string> first_;  // the first terminal type of each run
  std::vector<std::string> refusals_;
};

// An "error" event that says the node refused a run for its limits.
bool IsRefusal(const vumo::RunEvent& ev);

}  // namespace vumo::devedge
