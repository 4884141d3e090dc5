// runManager: the table of active runs, by run id, through which cancel requests reach a
// run's context. A run's handle is in the table exactly while the run executes.
//
// Safe for concurrent use. The lock is held only for map access; a run's cancel function
// is always called outside it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/signal.h"

namespace vumo::node {

// One executing run.
struct runHandle {
  std::string runID;
  std::string adapter;
  std::string target;
  std::string sessionID;  // "default" when the request named none
  CancelFunc cancel;      // cancels the run's context
  Signal done;            // raised when the run has ended
  // The node's stop cancelled the run: a cancelled end is recorded "node stopped".
  std::atomic<bool> stoppedByNode{false};

  // Whoever takes this first writes the run's final history row: the run's own task
  // when it ends, or the node's stop for a run it cannot wait for. True for the first
  // caller only.
  bool claimOutcome() { return !outcomeClaimed.exchange(true); }
  std::atomic<bool> outcomeClaimed{false};
};

class runManager {
 public:
  // Enters `handle` under its run id, replacing the handle of an earlier run with the
  // same id (run ids are unique among active runs, so that run can no longer be
  // cancelled by id).
  void register_(std::shared_ptr<runHandle> handle);

  // Removes the entry of `runID` if it is still `owner`'s. A run that ends after a later
  // run with the same id replaced its handle leaves that later run's handle in place, so
  // the later run stays cancellable.
  void deregister(const std::string& runID, const runHandle* owner);

  // Cancels the run with that id; false when no such run is active.
  bool cancelRun(const std::string& runID);

  // Cancels every active run.
  void cancelAll();

  // The handles of every active run at the moment of the call.
  std::vector<std::shared_ptr<runHandle>> active() const;

  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<runHandle>> runs_;
};

}  // namespace vumo::node
