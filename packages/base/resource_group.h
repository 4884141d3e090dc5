// Containment: a control group per run, so that everything a run starts (helpers in
// sessions of their own, double-forked daemons) ends with it, and the limits an operator
// sets hold for the run as a whole. The process runner is the only user: an executor asks
// for "a process in a new group" through `ProcessSpec::containment` and knows nothing else.
//
// One `Containment` per node process, made at start (`Init`) before the node starts its
// threads. It finds the control-group trees from /proc/self/mountinfo and /proc/self/cgroup
// and makes the node's own folder, named for this process ("vumo-node-<pid>"), under the
// node's own group in each tree it uses; a run's group is a folder in it. Nothing outside
// that folder is ever written or removed, so two nodes (or two test processes) on one host
// never meet.
//
// Modes in force (`Mode()`, a fixed word, safe as a metric label):
//  - "cgroup-v2": the unified tree holds membership, kill and every limit;
//  - "cgroup-v2+v1": a hybrid host, whose unified tree lacks the controllers: membership,
//    kill and CPU time come from the unified tree, memory, pids and cpu limits (and their
//    figures) from the v1 trees where they are mounted. A run joins a v1 group only for a
//    limit that needs it: joining one costs milliseconds on the way to exec;
//  - "process-group": `auto` found no writable unified tree: each run leads a process
//    group of its own, and the node becomes the subreaper of its descendants, so an orphan
//    is at least reaped;
//  - "off": as asked; each run leads a process group of its own, nothing more.
// `Reason()` says why, in one line, for the start-up log, `config print` and the
// capabilities reply.
//
// Thread-safety: after `Init`, every method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/error.h"
#include "packages/base/resource_usage.h"
#include "packages/base/result.h"
#include "packages/base/signal.h"

namespace vumo {

// Limits for one group; an absent value is no limit.
struct GroupLimits {
  std::optional<uint64_t> memory_max{};  // bytes; the group gets no swap
  std::optional<uint64_t> pids_max{};    // processes (and threads) alive at once
  std::optional<double> cpu_max{};       // cores, e.g. 1.5

  bool empty() const { return !memory_max && !pids_max && !cpu_max; }
  friend bool operator==(const GroupLimits&, const GroupLimits&) = default;
};

enum class ContainmentMode { kAuto, kRequired, kOff };

// "auto", "required", "off"; anything else fails with a line that lists them.
Result<ContainmentMode> ParseContainmentMode(std::string_view text);
std::string_view ContainmentModeName(ContainmentMode mode);

// The cause of every error that says a control group's limit ended a process
// (`Process::LimitError`), so that a layer that wraps it can still tell it apart.
const Error& ErrLimitReached();

// A byte count as systemd writes one: digits with an optional K, M, G or T suffix
// (1024-based). Fails with one line for anything else, zero included.
Result<uint64_t> ParseByteSize(std::string_view text);
// The size in the largest whole binary unit: "2 GiB", "512 MiB", "100 KiB", "1000 bytes".
std::string FormatByteSize(uint64_t bytes);

class ResourceGroup;

// A stretch of a living group's life (one run of a session whose process outlives the
// run), begun by `ResourceGroup::BeginSpan`: the group's counters when it began, and the
// memory peak started afresh where the kernel lets it be.
class GroupSpan {
 public:
  ~GroupSpan();
  GroupSpan(GroupSpan&&) noexcept;
  GroupSpan& operator=(GroupSpan&&) noexcept;
  // What the stretch cost so far: the CPU time of every member since it began, and the
  // group's memory peak since then where it was started afresh (else unknown: a
  // session's lifetime peak is not one run's). Null once the group has ended (or never
  // gave a CPU figure). `processes` stays unknown: the kernel's pids.peak cannot be reset.
  std::optional<ResourceUsage> Read() const;

  struct Impl;

 private:
  friend class ResourceGroup;
  explicit GroupSpan(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Containment {
 public:
  // Makes the node's folder and decides the mode (above). `kRequired` fails, with one line
  // naming what is missing, where no writable unified tree is found; `kAuto` then falls
  // back to "process-group"; `kOff` touches no control group at all.
  static Result<std::shared_ptr<Containment>> Init(ContainmentMode mode);

  // Ends whatever is still running in the node's folder and removes it.
  ~Containment();
  // The same at the node's stop, while objects holding this one may live on until the
  // process ends: every group left is ended and every folder removed. Idempotent; a group
  // asked for afterwards fails to be made.
  void Shutdown();
  Containment(const Containment&) = delete;
  Containment& operator=(const Containment&) = delete;

  std::string_view Mode() const;
  const std::string& Reason() const { return reason_; }
  // True when runs get a control group each (the two "cgroup-" modes).
  bool Groups() const;

  struct Impl;

 private:
  friend class ResourceGroup;
  explicit Containment(std::unique_ptr<Impl> impl, std::string reason);
  std::unique_ptr<Impl> impl_;
  std::string reason_;
};

// One run's control group, made and used by the process runner alone (process.cpp).
// Every method may be called from any thread; none fails loudly on a group already ended.
class ResourceGroup {
 public:
  static Result<std::unique_ptr<ResourceGroup>> Create(std::shared_ptr<Containment> owner,
                                                       const GroupLimits& limits);
  // Kills whatever is left and removes the group.
  ~ResourceGroup();
  ResourceGroup(const ResourceGroup&) = delete;
  ResourceGroup& operator=(const ResourceGroup&) = delete;

  // The unified group's folder, for clone3's CLONE_INTO_CGROUP.
  int CloneFd() const;
  // The v1 groups' cgroup.procs, which the child writes "0" to before it execs.
  const std::vector<int>& JoinFds() const;

  // `sig` to every member now.
  void SignalAll(int sig);
  // SIGKILL to every member (cgroup.kill, or freeze and kill each where it is missing).
  void KillAll();
  // Waits until no member is left, or `until`; true when empty.
  bool WaitEmpty(Clock::time_point until);
  // The end: SIGTERM to whoever is left, `grace` for them, then the kill; then the
  // figures and the limit reached are read and the group is removed.
  void End(Duration grace);

  // Begins a stretch of the group's life, while it lives (GroupSpan).
  GroupSpan BeginSpan();

  // Valid after End.
  const ResourceUsage& Usage() const;
  // After End: the limit reached, or success.
  const Error& LimitError() const;
  // While the group lives: the limit its counters say was reached so far, or success (as
  // well once it has ended; `LimitError` then says). A v1 OOM kill is counted before its
  // victim's death can be seen, so whoever sees a member die sees the limit too.
  Error LimitReached() const;

  struct State;

 private:
  explicit ResourceGroup(std::shared_ptr<State> s);
  Error applyLimits(Containment::Impl& impl);
  void readFigures();
  std::shared_ptr<State> s_;
  // The containment outlives every group made in its folder.
  std::shared_ptr<Containment> owner_;
};

// Removes the folders a node process made in every control-group tree, and whatever is
// still in them. Only for a node known to be gone (its parent has reaped it) that sat in
// the caller's groups: one killed outright never removes its own.
void RemoveEndedNodeFolders(pid_t node);

// Reaps the children the node adopted as subreaper: every child that is not `Process`'s.
// Called by the containment's reaper on the process-group fallback.
void ReapAdoptedChildren();

}  // namespace vumo
