#include "apps/node/internal/adapters/cli/resumable.h"

#include "packages/base/text.h"

namespace vumo::adapters::cli {
namespace {

std::string orDefault(const std::string& sessionID) {
  return sessionID.empty() ? "default" : sessionID;
}

}  // namespace

Result<std::shared_ptr<resumableSession>> resumableExecutor::resolve(
    const runtime::ExecutionSpec& spec) {
  const sessionKey key{spec.target, orDefault(spec.session_id)};
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
  if (spec.session_mode == runtime::kSessionModeRequireExisting) {
    return Errorf("cli adapter: {} for target {} session {}", missing_, Quote(key.target),
                  Quote(key.sessionID));
  }
  // The record stays even when the run that made it fails: the next run of the session
  // finds it and, having no identifier yet, starts a conversation again.
  auto session = std::make_shared<resumableSession>();
  session->key = key;
  sessions_.emplace(key, session);
  return session;
}

Error resumableExecutor::Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                                 const CLIProfileConf& profile, runtime::EventSink& sink) {
  if (Error err = checkProfile(spec.target, profile)) return err;
  Result<std::shared_ptr<resumableSession>> session = resolve(spec);
  if (!session.ok()) return session.error();
  // Not woken by the end of the context: a run that gets the lock with its context ended
  // fails at the process start, without starting anything.
  std::lock_guard runLock((*session)->mu);
  return run(ctx, spec, profile, sink, **session);
}

std::vector<sessionListEntry> resumableExecutor::Sessions() {
  std::lock_guard lock(mu_);
  std::vector<sessionListEntry> out;
  out.reserve(sessions_.size());
  for (const auto& [key, session] : sessions_) out.push_back({mode_, key.target, key.sessionID});
  return out;
}

Error resumableExecutor::Stop(const Context&) {
  std::lock_guard lock(mu_);
  sessions_.clear();
  return Error();
}

Result<bool> resumableExecutor::Terminate(const Context&, const std::string& target,
                                          const std::string& sessionID) {
  std::lock_guard lock(mu_);
  return sessions_.erase(sessionKey{target, orDefault(sessionID)}) > 0;
}

}  // namespace vumo::adapters::cli
