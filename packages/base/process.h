// Process: one child program started from an argument list (never through a shell), and
// the one way the node starts, reads, signals and reaps the programs it drives: one-shot
// agent runs, exec sessions, persistent pipe sessions, the OpenCode server and the usage
// probes. A pseudo-terminal session passes its terminal as `terminal_fd`.
//
// What a started process gets:
//  - the node's environment, followed by `ProcessSpec::env` (NAME=value); where a name
//    repeats the later entry wins, so a profile overrides the node;
//  - standard input from /dev/null (end of file at once) unless `stdin_pipe` asks for a
//    pipe; standard output and standard error as pipes unless the `ProcessSpec` says otherwise;
//  - no other descriptor of the node: everything above standard error is closed in the
//    child before the program runs, whoever opened it and whatever its close-on-exec flag
//    (libcurl's sockets have none);
//  - every signal at its default disposition and an empty signal mask, whatever the node
//    has blocked or ignored;
//  - its own process group when `own_process_group` is set. Agent tools start helpers
//    that would outlive them; with a group, `Kill` ends the whole group, and once the
//    leader exits whatever is left of its group is killed too;
//  - its own control group when `containment` runs groups (see resource_group.h): the
//    child is inside it before its first instruction, so no fork of it can escape, and
//    neither a new process group nor a new session takes anything out of it. The group
//    ends with the process: SIGTERM to every member, `kTermGrace` for them to finish,
//    then everything left is killed, and the group is removed once empty. `limits` apply
//    to the group as a whole. Where `containment` falls back to process groups, the
//    child leads one of its own, as with `own_process_group`.
//
// Lifetime. The process is bound to the context given to `Start`: when it ends, SIGKILL
// goes out at once (from the cancelling thread), not at the next byte the child writes;
// in a control group, SIGTERM goes out at once to every member and `Wait` kills what is
// left after `kTermGrace`.
// The child is watched through a pidfd, so no signal can reach a recycled pid. `Wait`
// reaps it; a Process destroyed before `Wait` kills and reaps its child, so no path leaves
// a zombie or an open descriptor behind.
//
// Writing. `Write` writes one of the process's descriptors (the standard-input pipe, whose
// end here is non-blocking, or a terminal's master side) and never blocks forever either:
// while the child does not read, it waits for room only until the caller's context or the
// process's own context ends.
//
// Reading. `Read` reads one of the process's pipes and never blocks forever: it returns
// end of file once the context has ended, and after the child has exited it reads what
// its pipes still hold but stops waiting when nothing arrives for `kDrainIdle`, or at the
// latest `kDrainLimit` after the exit (a helper that escaped the group may hold a pipe open
// for ever).
//
// Thread-safety: `Kill`, `Signal`, `Exited`, `Pid` and `PidFd` may be called from any
// thread at any time. `Read` may run on several threads at once for different pipes.
// `Wait` is called by the owner, once the readers are done with the pipes it needs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/posix.h"
#include "packages/base/resource_group.h"
#include "packages/base/resource_usage.h"
#include "packages/base/result.h"

namespace vumo {

struct ProcessSpec {
  // A path, or a name looked up in the node's PATH.
  std::string program{};
  // The arguments after the program name.
  std::vector<std::string> args{};
  // NAME=value entries added to the node's environment (a later entry of a name wins).
  // Empty: the node's environment unchanged.
  std::vector<std::string> env{};
  // The working directory; empty: the node's own.
  std::string dir{};
  // A pipe for standard input (`Stdin`, non-blocking on this side); otherwise /dev/null.
  bool stdin_pipe = false;
  // A pipe for standard output (`Stdout`); otherwise /dev/null.
  bool stdout_pipe = true;
  // Standard error: a pipe of its own (`Stderr`), merged into standard output, or
  // /dev/null.
  enum class Stderr { kPipe, kMerge, kNull };
  Stderr stderr_mode = Stderr::kPipe;
  // The child leads a new process group.
  bool own_process_group = false;
  // When valid: the child starts a new session with this descriptor (a terminal's
  // secondary side) as its controlling terminal and as standard input, output and error;
  // the pipe settings above are then ignored.
  int terminal_fd = -1;
  // Null or "off": as above. Otherwise the child runs in a control group of its own under
  // this node's folder (or, on the process-group fallback, leads a process group).
  std::shared_ptr<Containment> containment{};
  // Limits for the child's control group; ignored without one.
  GroupLimits limits{};
};

class Process;

// What a stretch of a living process's life cost: one run of a session whose process
// outlives the run. Begun by `Process::BeginUsageSpan`; read while the process lives or
// once it has been reaped. The Process must outlive it.
class UsageSpan {
 public:
  // The figures since the span began. In a control group: the CPU time of every member
  // and the group's memory peak where it could be started afresh (GroupSpan). Without
  // one: the CPU time of the process and of the children it has reaped (from
  // /proc/<pid>/stat, or the kernel's accounting once it has been reaped); helpers not
  // reaped yet are missed, and the memory peak stays unknown (the kernel keeps only the
  // process's lifetime peak). `processes` is never known. Null where nothing is known: the
  // process ended before the span began, or its group is ending at this moment.
  std::optional<ResourceUsage> Read() const;

 private:
  friend class Process;
  const Process* proc_ = nullptr;
  std::optional<GroupSpan> group_{};
  std::optional<double> cpuStart_{};
};

class Process {
 public:
  static constexpr std::chrono::seconds kDrainIdle{1};
  static constexpr std::chrono::seconds kDrainLimit{10};
  // How long a control group's members have between SIGTERM and the kill.
  static constexpr std::chrono::seconds kTermGrace{2};

  // Starts the program. Fails with the context's error when it has already ended, with
  // "executable file not found in $PATH" for an unknown name, or with the system's text
  // for a program that cannot be executed ("permission denied"). No child is left behind
  // on failure.
  static Result<std::unique_ptr<Process>> Start(const Context& ctx, const ProcessSpec& spec);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Polls readable once the child has exited; valid for the life of the Process.
  int PidFd() const { return pidfd_.get(); }

  // The pipes asked for (invalid otherwise). The owner may close them early (reset()).
  UniqueFd& Stdin() { return stdin_; }
  UniqueFd& Stdout() { return stdout_; }
  UniqueFd& Stderr() { return stderr_; }

  // Reads up to `n` bytes from `fd` (one of this process's pipes): the number read, 0 at
  // end of file (see Reading above), or the read error.
  Result<size_t> Read(int fd, char* buf, size_t n);

  // Writes all of `data` to `fd` (a non-blocking descriptor of this process's), waiting for
  // room while the child does not read. Fails with the write's error ("write: broken pipe"
  // once the child has closed its input: the node gets no SIGPIPE), with `ctx`'s error
  // when it ends first, or with the process's context's error once that has ended (the
  // child is being killed); some of `data` may have been written by then.
  Error Write(int fd, std::string_view data, const Context& ctx);

  // True once the child has exited (it may not be reaped yet).
  bool Exited() const;

  // Waits for the child to exit and reaps it. Success for exit status 0; otherwise an
  // error "exit status N" or "signal: killed" (the signal's description, with
  // " (core dumped)" when it dumped core). A child whose control group reached a limit
  // fails even with exit status 0, with `LimitError`. Later calls return the same result.
  Error Wait();

  // SIGKILL to the child, or to its whole group when it has one. Idempotent; harmless
  // after the child has exited.
  void Kill();
  // Sends `sig` the same way.
  Error Signal(int sig);

  // What the process cost, valid after `Wait`: from its control group where it had one
  // (every member it ever had), otherwise from the direct child alone.
  const ResourceUsage& Usage() const { return usage_; }
  // Begins a stretch of the process's life (UsageSpan), while it runs.
  UsageSpan BeginUsageSpan() const;

  // After `Wait`: the limit of its control group that ended or stopped the process,
  // ("run killed: memory limit 2 GiB reached"), or success when none was reached.
  const Error& LimitError() const { return limitErr_; }
  // Before `Wait`, while the process may still run: the limit its control group reached so
  // far (a member the kernel killed or refused), or success. Any thread.
  Error LimitReached() const;

 private:
  friend class UsageSpan;
  Process() = default;
  // The CPU time of the live child and of the children it has reaped; requires mu_.
  std::optional<double> cpuNowLocked() const;
  // Sends `sig` to the child or its group; requires mu_. A group is signalled only while
  // its leader is unreaped, which pins the group id against reuse.
  int signalLocked(int sig);
  void noteExit();
  // The context ended: SIGTERM to every member of the control group, the kill follows
  // in `Wait` once `kTermGrace` has passed.
  void terminateGroup();

  Context ctx_ = Context::Background();
  pid_t pid_ = -1;
  bool group_ = false;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  CallbackRegistration killOnDone_;

  mutable std::mutex mu_;
  bool reaped_ = false;
  std::optional<Clock::time_point> exitedAt_;  // when Read or Wait first saw the exit
  Error result_;
  std::optional<Clock::time_point> termAt_;  // when terminateGroup ran
  std::unique_ptr<ResourceGroup> cgroup_;
  ResourceUsage usage_{};
  Error limitErr_;
};

// The environment a child gets: `base` followed by `extra`, where a later entry of a name
// replaces the earlier one in place. Entries without "=" are dropped.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& extra);

}  // namespace vumo
