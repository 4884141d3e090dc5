#include "apps/node/internal/adapters/cli/resumable.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "packages/base/text.h"

namespace vumo::adapters::cli {
namespace {

// What the tools say when asked to continue a conversation they do not have: Codex 0.177
// ("thread/resume failed: no rollout found for thread id <id>"), older Codex ("No saved
// session found with ID <id>"), and the "conversation <id> not found" kind of message.
const RE2& lostConversationPattern() {
  static const RE2 re(
      "(?i)no rollout found|no saved session|(?:conversation|session|thread)[^\\n]{0,200}not "
      "found|(?:unknown|no such) (?:conversation|session|thread)");
  return re;
}

// Passes a run's events on, and notes on its error event when the tool says it lost the
// conversation the run tried to continue.
class lostConversationSink final : public runtime::EventSink {
 public:
  lostConversationSink(runtime::EventSink& next, std::string id)
      : next_(next), id_(std::move(id)) {}

  Error Emit(const Context& ctx, const runtime::RuntimeEvent& ev) override {
    if (id_.empty() || ev.type != runtime::kEventError ||
        !resumableExecutor::lostConversation(ev.error, id_)) {
      return next_.Emit(ctx, ev);
    }
    lost_ = true;
    runtime::RuntimeEvent noted = ev;
    noted.error += fmt::format(
        "\n(the tool no longer knows conversation {}: the next run of this session starts a new "
        "one)",
        Quote(id_));
    return next_.Emit(ctx, noted);
  }
  bool lost() const { return lost_; }

 private:
  runtime::EventSink& next_;
  const std::string id_;
  bool lost_ = false;
};

}  // namespace

Error resumableExecutor::Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                                 const CLIProfileConf& profile, runtime::EventSink& sink) {
  if (Error err = checkProfile(spec.target, profile)) return err;
  // The record stays even when the run that made it fails: the next run of the session
  // finds it and, having no identifier yet, starts a conversation again.
  Result<std::shared_ptr<resumableSession>> session =
      sessions_.findOrStart(ctx, spec, [](const sessionKey& key) {
        auto s = std::make_shared<resumableSession>();
        s->key = key;
        return Result<std::shared_ptr<resumableSession>>(std::move(s));
      });
  if (!session.ok()) return session.error();
  // Not woken by the end of the context: a run that gets the lock with its context ended
  // fails at the process start, without starting anything.
  resumableSession& s = **session;
  std::lock_guard runLock(s.mu);
  const std::string before = s.externalID;
  lostConversationSink watched(sink, before);
  Error err = run(ctx, spec, profile, watched, s);
  if (watched.lost()) {
    // Only a successful run replaces an identifier, so keeping this one would fail every
    // later run of the session the same way.
    s.externalID.clear();
    persist(s);
    return Wrapf(
        err,
        "cli adapter: conversation {} was lost: the next run of this session starts a new one: {}",
        Quote(before), err.message());
  }
  if (!err && s.externalID != before) persist(s);
  return err;
}

bool resumableExecutor::lostConversation(std::string_view text, const std::string& id) {
  return !id.empty() && text.find(id) != std::string_view::npos &&
         RE2::PartialMatch(text, lostConversationPattern());
}

void resumableExecutor::persist(const resumableSession& session) {
  runtime::ConversationRecord rec{.mode = mode_,
                                  .target = session.key.target,
                                  .session_id = session.key.sessionID,
                                  .external_id = session.externalID};
  // Check and write under one lock: a terminate between them would otherwise remove the
  // row first and see it written back.
  std::lock_guard keep(keepMu_);
  if (!store_ || session.terminated) return;
  rec.adapter = adapter_;
  // Not under the run's context: the change is kept even when the run was cancelled.
  Error err = rec.external_id.empty() ? store_->ForgetConversation(Context::Background(), rec)
                                      : store_->SaveConversation(Context::Background(), rec);
  if (err) {
    logger_->Warn("cli adapter: keep conversation",
                  {{"target", rec.target}, {"session", rec.session_id}, {"error", err.message()}});
  }
}

Error resumableExecutor::Keep(const Context& ctx, std::shared_ptr<runtime::ConversationStore> store,
                              const std::string& adapter, observability::LoggerPtr logger) {
  Result<std::vector<runtime::ConversationRecord>> kept = store->LoadConversations(ctx, adapter);
  if (!kept.ok()) return kept.error();
  for (const runtime::ConversationRecord& rec : *kept) {
    if (rec.mode != mode_ || rec.external_id.empty()) continue;
    auto session = std::make_shared<resumableSession>();
    session->key = sessionKey::of(rec.target, rec.session_id);
    session->externalID = rec.external_id;
    const sessionKey key = session->key;
    sessions_.put(key, std::move(session));
  }
  std::lock_guard lock(keepMu_);
  store_ = std::move(store);
  adapter_ = adapter;
  if (logger) logger_ = std::move(logger);
  return Error();
}

std::vector<sessionListEntry> resumableExecutor::Sessions() { return sessions_.list(); }

Error resumableExecutor::Stop(const Context&) {
  (void)sessions_.takeAll();
  return Error();
}

Result<bool> resumableExecutor::Terminate(const Context&, const std::string& target,
                                          const std::string& sessionID) {
  const sessionKey key = sessionKey::of(target, sessionID);
  runtime::ConversationRecord rec{.mode = mode_, .target = key.target, .session_id = key.sessionID};
  // Take, mark and remove under the keep lock: a run's save either lands before (and its row
  // is removed here) or finds its record terminated.
  std::lock_guard keep(keepMu_);
  const std::shared_ptr<resumableSession> taken = sessions_.take(key);
  if (taken) taken->terminated = true;
  // Terminating forgets the conversation for good, also across restarts.
  if (store_) {
    rec.adapter = adapter_;
    if (Error err = store_->ForgetConversation(Context::Background(), rec)) {
      logger_->Warn(
          "cli adapter: forget conversation",
          {{"target", rec.target}, {"session", rec.session_id}, {"error", err.message()}});
    }
  }
  return taken != nullptr;
}

}  // namespace vumo::adapters::cli
