/*
 * Guards a map of shared handles with a reader-writer lock: lookups and snapshots copy the shared
 * pointers under it, and cancelling works on those copies.
 */
#include "apps/node/internal/node/run_manager.h"

#include <mutex>
#include <utility>
#include <vector>

namespace vumo::node {

void runManager::register_(std::shared_ptr<runHandle> handle) {
  std::unique_lock lock(mu_);
  // std::move is only a cast until the assignment runs, so handle->runID can still be read for the
  // key.
  runs_[handle->runID] = std::move(handle);
}

void runManager::deregister(const std::string& runID, const runHandle* owner) {
  std::unique_lock lock(mu_);
  auto it = runs_.find(runID);
  if (it != runs_.end() && it->second.get() == owner) runs_.erase(it);
}

bool runManager::cancelRun(const std::string& runID) {
  std::shared_ptr<runHandle> handle;
  {
    std::shared_lock lock(mu_);
    auto it = runs_.find(runID);
    if (it == runs_.end()) return false;
    // This copy keeps the handle alive if the run deregisters between the unlock and the cancel
    // call.
    handle = it->second;
  }
  handle->cancel();
  return true;
}

void runManager::cancelAll() {
  // Works on a snapshot, so a run registered after it is not cancelled.
  for (const auto& handle : active()) handle->cancel();
}

std::vector<std::shared_ptr<runHandle>> runManager::active() const {
  std::vector<std::shared_ptr<runHandle>> handles;
  std::shared_lock lock(mu_);
  handles.reserve(runs_.size());
  for (const auto& [id, handle] : runs_) handles.push_back(handle);
  return handles;
}

size_t runManager::size() const {
  std::shared_lock lock(mu_);
  return runs_.size();
}

}  // namespace vumo::node
