// Resumable exec sessions: agent tools run one process per run that still keep a
// conversation across runs (Codex's `exec` mode, Antigravity's print mode). The node keeps,
// per target and session id, the identifier the tool gave the conversation; the first run
// of a session starts a conversation with the profile's `args`, later runs continue it with
// `resume_args` and that identifier.
//
// `resumableExecutor` holds the session table both tools share; `codexExecutor`
// (codex_exec.h) and `antigravityExecutor` (antigravity_print.h) supply the argument lists
// and the identifier capture.
//
// A session whose tool no longer knows its conversation (a resumed run fails saying so)
// forgets the identifier, so the next run starts a new conversation instead of failing the
// same way for ever. With a conversation store (`Keep`), identifiers outlive the node:
// they are saved when a run reports a new one, loaded at start, and removed by `Terminate`
// and by a lost conversation; `Stop` ends nothing on disk, since no process outlives a run.
//
// Concurrency: the session table (session_table.h) guards only the table (resolution,
// Sessions, Terminate, Stop). Each record's lock is held for the whole of a run, so runs of
// one session never overlap and each sees the identifier the one before left; runs of
// other sessions go on in parallel. Records are shared: terminating one while a run holds
// it lets that run finish, and what it learns is no longer kept. The keep lock makes a
// run's save and a terminate's removal one after the other, never interleaved: a run
// that saves checks under it that its record was not terminated, and a terminate takes the
// record out of the table, marks it and removes its row under it, so a terminated
// conversation never comes back from the store. A stop ends only processes (none outlive a
// run), so a run that completes during it still saves what it learned.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/adapters/cli/executor.h"
#include "apps/node/internal/adapters/cli/session_table.h"
#include "packages/observability/logger.h"

namespace vumo::adapters::cli {

// The output text a resumable run keeps for identifier capture: the tools print their
// identifiers near the start (Codex's banner, its first JSON line) or in short log lines,
// so a bounded head and tail of each stream holds them whatever else the tool prints.
inline constexpr size_t kCaptureBudget = 256 * 1024;

// One conversation session of a resumable executor.
struct resumableSession {
  sessionKey key;
  std::string externalID;   // the tool's identifier; empty until a run reports one
  std::mutex mu;            // held for the whole of each run of this session
  bool terminated = false;  // guarded by the executor's keep lock; set once, by Terminate
};

class resumableExecutor : public executor, public sessionReporter {
 public:
  Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                const CLIProfileConf& profile, runtime::EventSink& sink) final;

  // One entry per record, with this executor's mode.
  std::vector<sessionListEntry> Sessions() override;
  // Forgets every record; never fails.
  Error Stop(const Context& ctx) override;
  // Forgets the record of (target, session id or "default"); never fails.
  Result<bool> Terminate(const Context& ctx, const std::string& target,
                         const std::string& sessionID) override;

  // Keeps identifiers in `store` under the adapter instance `adapter` from now on, and
  // takes the conversations it holds for this executor. Called before any run.
  Error Keep(const Context& ctx, std::shared_ptr<runtime::ConversationStore> store,
             const std::string& adapter, observability::LoggerPtr logger);

  // Whether the failure text of a resumed run says the tool no longer knows conversation
  // `id`: a "not found" kind of message that names the id.
  static bool lostConversation(std::string_view text, const std::string& id);

 protected:
  // `mode` is what "session_list" reports; `missing` names what a "require_existing" run
  // did not find ("no persistent session": "cli adapter: no persistent session for target
  // %q session %q").
  resumableExecutor(std::string mode, std::string missing)
      : mode_(mode), sessions_(std::move(mode), std::move(missing)) {}

  // A profile this executor cannot run: the error, before any event.
  virtual Error checkProfile(const std::string& target, const CLIProfileConf& profile) = 0;
  // One run of `session` (its lock held). On success `session.externalID` holds the
  // identifier the run reported, or the one before when it reported none.
  virtual Error run(const Context& ctx, const runtime::ExecutionSpec& spec,
                    const CLIProfileConf& profile, runtime::EventSink& sink,
                    resumableSession& session) = 0;

 private:
  // Writes the session's identifier to the store (or removes it when empty), unless the
  // session was terminated; a failure is logged, since the conversation goes on in memory.
  void persist(const resumableSession& session);

  const std::string mode_;
  sessionTable<resumableSession> sessions_;
  // The keep lock: guards store_, adapter_, logger_ and every record's `terminated`, and
  // is held across each write to the store. Taken after a record's run lock, never before.
  std::mutex keepMu_;
  std::shared_ptr<runtime::ConversationStore> store_;  // none: identifiers live in memory only
  std::string adapter_;
  observability::LoggerPtr logger_ = observability::NopLogger();
};

}  // namespace vumo::adapters::cli
