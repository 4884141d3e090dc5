// The session table of a session-holding executor: which conversation sessions live now,
// keyed by target and session id, and the one way a run finds its session or starts it.
// The persistent, codex-exec, antigravity-print and OpenCode executors each hold one.
//
// Starts happen outside the table lock: a slow start (a terminal tool's start-up drain, an
// OpenCode server waiting for its listen line) holds up no other session, no list and no
// terminate. While a key is starting, a second run for it waits for that start and shares
// its outcome instead of starting a second process. A `takeAll` (the executor's Stop) while
// a start is in progress closes the session that start makes: it never enters the table,
// since nothing may outlive a stop.
//
// Safe for concurrent use. The table lock is held only for map access; no start, close or
// other call out of the table runs under it, so a session's own lock may be held while the
// table is used, never the other way round.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/node/internal/runtime/adapter.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/signal.h"

namespace vumo::adapters::cli {

// A conversation session of an executor: a profile name and a session id, "default" in
// place of an empty one (`sessionKey::of` applies it).
struct sessionKey {
  std::string target;
  std::string sessionID;

  static sessionKey of(const std::string& target, const std::string& sessionID) {
    return {target, runtime::SessionOrDefault(sessionID)};
  }
  friend auto operator<=>(const sessionKey&, const sessionKey&) = default;
};

// One live session as "session_list" reports it.
struct sessionListEntry {
  std::string mode;  // "persistent", "codex-exec", "antigravity-print", "opencode-sse"
  std::string target;
  std::string sessionID;
  // "mode:target/sessionID"
  std::string label() const { return mode + ":" + target + "/" + sessionID; }
};

// "cli adapter: <missing> for target %q session %q": a "require_existing" run whose
// session the table does not hold.
Error missingSessionError(const std::string& missing, const sessionKey& key);
// "cli adapter: sessions stopped while target %q started": a start that a stop overtook.
Error stoppedDuringStartError(const sessionKey& key);

template <typename Session>
class sessionTable {
 public:
  using Ptr = std::shared_ptr<Session>;
  using Map = std::map<sessionKey, Ptr>;
  // Starts the session of a key; runs outside the table lock.
  using StartFunc = std::function<Result<Ptr>(const sessionKey&)>;
  // Ends a session a stop overtook while it started.
  using CloseFunc = std::function<void(Session&)>;

  // `mode` is what `list` reports; `missing` names what a "require_existing" run did not
  // find ("no persistent session").
  sessionTable(std::string mode, std::string missing, CloseFunc close = nullptr)
      : mode_(std::move(mode)), missing_(std::move(missing)), close_(std::move(close)) {}

  // The session of `key`, or null.
  Ptr find(const sessionKey& key) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : it->second;
  }

  // The session of the run's key. Without one: a start of that key in progress is awaited
  // (until `ctx` ends) and its outcome shared; a "require_existing" run fails with the
  // missing-session error; otherwise `start` runs, outside the lock, and a session it makes
  // is entered unless a `takeAll` came in between (then it is closed and the run fails).
  Result<Ptr> findOrStart(const Context& ctx, const runtime::ExecutionSpec& spec,
                          const StartFunc& start) {
    const sessionKey key = sessionKey::of(spec.target, spec.session_id);
    std::shared_ptr<pendingStart> pending;
    uint64_t stopsBefore = 0;
    {
      std::lock_guard lock(mu_);
      if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
      if (auto it = starting_.find(key); it != starting_.end()) {
        pending = it->second;
      } else if (spec.session_mode == runtime::kSessionModeRequireExisting) {
        return missingSessionError(missing_, key);
      } else {
        starting_[key] = std::make_shared<pendingStart>();
        stopsBefore = stops_;
      }
    }
    if (!pending) return startAndEnter(key, start, stopsBefore);
    if (!WaitAny({&pending->started, &ctx.DoneSignal()}) || !pending->started.Raised()) {
      return ctx.Err();
    }
    return *pending->result;
  }

  // Enters `session` under `key`, replacing any there.
  void put(const sessionKey& key, Ptr session) {
    std::lock_guard lock(mu_);
    sessions_[key] = std::move(session);
  }

  // Whether `session` is the one entered under its key now.
  bool holds(const sessionKey& key, const Session* session) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    return it != sessions_.end() && it->second.get() == session;
  }

  // Removes and returns the session of `key`, or null.
  Ptr take(const sessionKey& key) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    Ptr s = std::move(it->second);
    sessions_.erase(it);
    return s;
  }

  // Removes the entry of `key` only when it is `session`: a newer session under the same
  // key stays.
  void remove(const sessionKey& key, const Session* session) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end() && it->second.get() == session) sessions_.erase(it);
  }

  // Empties the table and returns what it held; starts in progress end closed.
  Map takeAll() {
    Map taken;
    std::lock_guard lock(mu_);
    ++stops_;
    taken.swap(sessions_);
    return taken;
  }

  // One entry per session, with the table's mode, in key order.
  std::vector<sessionListEntry> list() {
    std::lock_guard lock(mu_);
    std::vector<sessionListEntry> out;
    out.reserve(sessions_.size());
    for (const auto& [key, s] : sessions_) out.push_back({mode_, key.target, key.sessionID});
    return out;
  }

 private:
  // A start in progress: the run that began it raises `started` once `result` is set.
  struct pendingStart {
    Signal started;
    std::optional<Result<Ptr>> result;
  };

  Result<Ptr> startAndEnter(const sessionKey& key, const StartFunc& start, uint64_t stopsBefore) {
    Result<Ptr> started = start(key);
    std::shared_ptr<pendingStart> pending;
    Ptr orphan;
    {
      std::lock_guard lock(mu_);
      auto it = starting_.find(key);
      pending = std::move(it->second);
      starting_.erase(it);
      if (started.ok() && stops_ != stopsBefore) {
        orphan = *started;
        started = stoppedDuringStartError(key);
      } else if (started.ok()) {
        sessions_[key] = *started;
      }
      pending->result = started;
    }
    pending->started.Raise();
    if (orphan && close_) close_(*orphan);
    return started;
  }

  const std::string mode_;
  const std::string missing_;
  const CloseFunc close_;
  std::mutex mu_;  // the table lock
  Map sessions_;
  std::map<sessionKey, std::shared_ptr<pendingStart>> starting_;
  // Counts takeAll calls, so that a start can tell whether one came while it ran.
  uint64_t stops_ = 0;
};

}  // namespace vumo::adapters::cli
