#include "apps/node/internal/transport/run_tasks.h"

#include <utility>

namespace vumo::transport {

bool runTasks::Start(std::function<void()> body) {
  // The thread is filed under the lock it takes when it finishes, so it always finds its
  // own entry, however quickly its body returns.
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  std::thread t([this, body = std::move(body)]() mutable {
    body();
    body = nullptr;  // what the body holds is released before the task counts as ended
    finish(std::this_thread::get_id());
  });
  const std::thread::id id = t.get_id();
  running_.emplace(id, std::move(t));
  return true;
}

void runTasks::finish(std::thread::id self) {
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(self);
    previous = std::exchange(finished_, std::move(it->second));
    running_.erase(it);
    idle_.notify_all();
  }
  // The previous thread handed itself over as its last act, so this join is short.
  if (previous.joinable()) previous.join();
}

size_t runTasks::Running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void runTasks::JoinAll() {
  std::thread last;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    idle_.wait(lock, [&] { return running_.empty(); });
    last = std::move(finished_);
  }
  // Each finished task joined the one before it, so joining the last joins them all.
  if (last.joinable()) last.join();
}

}  // namespace vumo::transport
