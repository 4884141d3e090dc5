// runTasks: the owner of the threads that carry the edge's run requests (and, in a
// second instance, its commands).
//
// A run outlives the connection that brought it, so nothing on the closing path waits for
// these threads. They are still joined: a task that finishes hands its own thread over as
// the one finished thread left to join, and joins the thread handed over before it (which
// has nothing left to do but return). So at most one finished thread waits to be joined at
// any time, and JoinAll, called by the owner's destructor, waits for the tasks still
// running. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vumo::transport {

class runTasks {
 public:
  runTasks() = default;
  ~runTasks() { JoinAll(); }
  runTasks(const runTasks&) = delete;
  runTasks& operator=(const runTasks&) = delete;

  // Runs `body` on a new thread. False when JoinAll has begun (the body does not run).
  // Throws std::system_error when no thread can be started.
  bool Start(std::function<void()> body);
  // The tasks whose body has not returned yet.
  size_t Running() const;
  // Refuses new tasks and waits for every task to end. Must not be called from a task.
  void JoinAll();

 private:
  void finish(std::thread::id self);

  mutable std::mutex mu_;         // guards every field below
  std::condition_variable idle_;  // notified when a task leaves running_
  bool stopped_ = false;
  std::unordered_map<std::thread::id, std::thread> running_;
  std::thread finished_;  // the last finished task, not yet joined
};

}  // namespace vumo::transport
