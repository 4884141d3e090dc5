/*
 * Scores a load by run id. Sent opens an entry, OnEvent counts terminal events against it and
 * queues the run at its first one, and WaitEnded hands the queued ids out in order of arrival.
 * Summary and AllCompletedOnce read the same maps, all under one mutex.
 */
#include "tools/devedge/load.h"

#include <fmt/format.h>

#include "packages/base/text.h"
#include "tools/devedge/lines.h"

namespace vumo::devedge {

bool IsRefusal(const vumo::RunEvent& ev) {
  return ev.type() == "error" && ev.error().find("concurrency limit exceeded") != std::string::npos;
}

// Must be called before the run goes out: OnEvent drops events of ids it does not know, so a quick
// end would be lost.
void loadTally::Sent(const std::string& runID) {
  std::lock_guard lock(mu_);
  sent_.insert(runID);
  terminals_[runID] = 0;
}

void loadTally::OnEvent(const vumo::RunEvent& ev) {
  if (!IsFinalEvent(ev)) return;
  {
    std::lock_guard lock(mu_);
    auto it = terminals_.find(ev.run_id());
    if (it == terminals_.end()) return;
    // Later terminal events only raise the count; the first alone sets the outcome and wakes the
    // waiter.
    if (++it->second > 1) return;
    first_[ev.run_id()] = IsRefusal(ev) ? "refused" : ev.type();
    if (IsRefusal(ev)) {
      refusals_.push_back(fmt::format("[edge] run {} refused: {}", ev.run_id(), ev.error()));
    }
    endedQueue_.push_back(ev.run_id());
  }
  ended_.notify_all();
}

std::optional<std::string> loadTally::WaitEnded(Duration limit) {
  std::unique_lock lock(mu_);
  // The condition is checked before sleeping, so an end that arrived earlier is returned at once.
  if (!ended_.wait_for(lock, limit, [&] { return !endedQueue_.empty(); })) return std::nullopt;
  std::string id = std::move(endedQueue_.front());
  endedQueue_.pop_front();
  return id;
}

std::vector<std::string> loadTally::Refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

std::string loadTally::Summary(Duration took) const {
  std::lock_guard lock(mu_);
  std::map<std::string, int> byOutcome;
  for (const auto& [id, outcome] : first_) ++byOutcome[outcome];
  std::map<int, int> perRun;
  // A run that has not ended counts under 0, so two of them show as 0:2.
  for (const auto& [id, n] : terminals_) ++perRun[n];
  std::string hist;
  for (const auto& [n, runs] : perRun) {
    hist += fmt::format("{}{}:{}", hist.empty() ? "" : ",", n, runs);
  }
  const double secs = std::chrono::duration<double>(took).count();
  return fmt::format(
      "[edge] load runs={} ended={} completed={} refused={} failed={} cancelled={} "
      "terminal_per_run={{{}}} seconds={:.3f} runs_per_sec={:.1f}",
      sent_.size(), first_.size(), byOutcome["complete"], byOutcome["refused"], byOutcome["error"],
      byOutcome["cancelled"], hist, secs,
      secs > 0 ? static_cast<double>(first_.size()) / secs : 0.0);
}

// Also true when nothing was sent.
bool loadTally::AllCompletedOnce() const {
  std::lock_guard lock(mu_);
  for (const auto& [id, n] : terminals_) {
    if (n != 1) return false;
    auto it = first_.find(id);
    if (it == first_.end() || it->second != "complete") return false;
  }
  return true;
}

}  // namespace vumo::devedge
