/*
 * Routes each request of the adapter to the executor that owns the target's kind of run, and
 * merges what the session-holding executors report. The constructor builds the executors and
 * records several views of the same objects: an owning pointer for runs, a reporter pointer for
 * sessions, and plain pointers for start-up and stored conversations. Execute looks up the
 * profile, lets `executorFor` pick a kind and hands over the run; TerminateSession takes the same
 * path to a reporter. Start opens sessions in advance through the persistent executor, while Stop
 * and the session list go through `reporters_`. Usage checks bypass the executors and ask a status
 * probe.
 */
#include "apps/node/internal/adapters/cli/cli.h"

#include <fmt/format.h>

#include <algorithm>

#include "apps/node/internal/adapters/cli/antigravity_print.h"
#include "apps/node/internal/adapters/cli/claude_session.h"
#include "apps/node/internal/adapters/cli/codex_exec.h"
#include "apps/node/internal/adapters/cli/oneshot.h"
#include "apps/node/internal/adapters/cli/opencode_sse.h"
#include "apps/node/internal/adapters/cli/persistent.h"
#include "apps/node/internal/adapters/cli/status/status.h"
#include "packages/base/text.h"

namespace vumo::adapters::cli {
namespace {

// These values are compared byte for byte with a profile's `mode`, so a change here changes which
// configurations are recognised.
constexpr char kModeCodexExec[] = "codex-exec";
constexpr char kModeAntigravityPrint[] = "antigravity-print";
constexpr char kModeOpencodeSSE[] = "opencode-sse";
constexpr char kModePersistentLazy[] = "persistent-lazy";

// The built-in usage probe: the tool's own status screen, driven on a terminal.
Result<std::optional<runtime::AgentUsageStatus>> checkUsage(const Context& ctx,
                                                            const std::string& target,
                                                            const CLIProfileConf& profile) {
  // A successful check is always returned as a filled optional, so the "nil result" error in
  // handleUsageStatus can only come from a custom StatusChecker.
  Result<status::UsageStatus> checked = status::CheckUsage(ctx, target, profile);
  if (!checked.ok()) return checked.error();
  return std::optional(status::ToRuntime(*checked));
}

// Stands in for an executor whose mode this build does not include yet: its runs fail
// before they start, and it holds no sessions.
class unavailableExecutor final : public executor, public sessionReporter {
 public:
  explicit unavailableExecutor(std::string mode) : mode_(std::move(mode)) {}

  Error Execute(const Context&, const runtime::ExecutionSpec&, const CLIProfileConf&,
                runtime::EventSink&) override {
    return Errorf("cli adapter: mode {} is not available in this build", Quote(mode_));
  }
  std::vector<sessionListEntry> Sessions() override { return {}; }
  Error Stop(const Context&) override { return Error(); }
  Result<bool> Terminate(const Context&, const std::string&, const std::string&) override {
    return false;
  }

 private:
  std::string mode_;
};

// Splits one executor into its owning pointer and a view of the same object as a sessionReporter.
// The view stays valid after the move, because moving a unique_ptr changes the owner and not the
// object's address. It must not be used once the owning pointer is destroyed.
template <typename T>
std::pair<std::unique_ptr<executor>, sessionReporter*> sessionHolder(std::unique_ptr<T> e) {
  sessionReporter* reporter = e.get();
  return {std::move(e), reporter};
}

}  // namespace

std::unique_ptr<persistentTool> newPersistentTool(const sessionKey& key,
                                                  const CLIProfileConf& profile,
                                                  observability::LoggerPtr logger) {
  // Profiles without a terminal are settled first, so the Claude check below sees terminal
  // profiles only.
  if (!profile.Terminal) return std::make_unique<persistentTool>(key, profile);
  if (isClaudeTerminalProfile(key.target, profile)) {
    return newClaudeSessionTool(key, profile, std::move(logger));
  }
  return newClaudeStartupTool(key, profile, std::move(logger));
}

// The three named modes are tested before `Persistent` and win over it: "codex-exec" with
// persistent set still gives codexExec. Any other mode, "persistent-lazy" and misspellings
// included, leaves the choice to the flag. So "Codex-Exec" without the flag runs as one-shot, with
// no error.
executorKind executorFor(const CLIProfileConf& profile) {
  if (profile.Mode == kModeCodexExec) return executorKind::codexExec;
  if (profile.Mode == kModeAntigravityPrint) return executorKind::antigravityPrint;
  if (profile.Mode == kModeOpencodeSSE) return executorKind::opencodeSSE;
  if (profile.Persistent) return executorKind::persistent;
  return executorKind::oneShot;
}

// A null logger is replaced by a no-op one, so the code below can log and pass `logger_` on
// without checking it.
CLI::CLI(CLIProfiles profiles, observability::LoggerPtr logger,
         std::shared_ptr<Containment> containment, status::limitsFunc limitsFor)
    : profiles_(std::move(profiles)),
      logger_(logger ? std::move(logger) : observability::NopLogger()),
      oneShotExecutor_(std::make_unique<oneshotExecutor>()) {
  // The placement is kept outside this object and is not undone by the destructor, so it outlives
  // the adapter.
  status::setProcessPlacement(std::move(containment), std::move(limitsFor));
  auto set = [](sessionExecutor& slot, auto holder) {
    slot.run = std::move(holder.first);
    slot.reporter = holder.second;
  };
  auto persistent = std::make_unique<persistentExecutor>(logger_, newPersistentTool);
  // The concrete pointer is saved before ownership moves into the slot, which knows the object
  // only as an `executor`. Start needs it for startProfileSession, adopt and closeAll.
  persistent_ = persistent.get();
  set(persistentExecutor_, sessionHolder(std::move(persistent)));
  auto codex = std::make_unique<codexExecutor>();
  auto antigravity = std::make_unique<antigravityExecutor>();
  // This has to come before the two moves below: afterwards `codex` and `antigravity` are null and
  // get() would store null pointers.
  resumable_ = {codex.get(), antigravity.get()};
  set(codexExecutor_, sessionHolder(std::move(codex)));
  set(antigravityExecutor_, sessionHolder(std::move(antigravity)));
  set(opencodeExecutor_, sessionHolder(std::make_unique<opencodeExecutor>(logger_)));
  // Filled last, once the four slots have their reporters. The one-shot executor is absent because
  // it has no session reporter.
  reporters_ = {persistentExecutor_.reporter, codexExecutor_.reporter,
                antigravityExecutor_.reporter, opencodeExecutor_.reporter};
}

CLI::~CLI() = default;

// There is no default label, so a compiler that warns about unhandled enum values can point here
// when a kind is added. One-shot leaves the switch and takes the final return.
executor& CLI::executorOf(executorKind kind) {
  switch (kind) {
    case executorKind::codexExec:
      return *codexExecutor_.run;
    case executorKind::antigravityPrint:
      return *antigravityExecutor_.run;
    case executorKind::opencodeSSE:
      return *opencodeExecutor_.run;
    case executorKind::persistent:
      return *persistentExecutor_.run;
    case executorKind::oneShot:
      break;
  }
  return *oneShotExecutor_;
}

// One-shot has no reporter of its own, yet a reference must be returned, so it shares the
// persistent one. A termination for a one-shot target is therefore answered by the persistent
// executor.
sessionReporter& CLI::reporterOf(executorKind kind) {
  switch (kind) {
    case executorKind::codexExec:
      return *codexExecutor_.reporter;
    case executorKind::antigravityPrint:
      return *antigravityExecutor_.reporter;
    case executorKind::opencodeSSE:
      return *opencodeExecutor_.reporter;
    case executorKind::persistent:
    case executorKind::oneShot:
      break;
  }
  return *persistentExecutor_.reporter;
}

Result<runtime::Capabilities> CLI::Capabilities(const Context&) {
  runtime::Capabilities caps{.adapter_name = "cli", .max_concurrency = kMaxConcurrency};
  for (const auto& [name, profile] : profiles_) caps.targets.push_back(name);  // map: sorted
  return caps;
}

Error CLI::Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                   runtime::EventSink& sink) {
  // The lookup comes before any use of the sink, so an unknown target fails without an event.
  auto it = profiles_.find(spec.target);
  if (it == profiles_.end()) return Errorf("cli adapter: unknown target {}", Quote(spec.target));
  CLIProfileConf profile = it->second;  // the executor gets its own copy
  return executorOf(executorFor(profile)).Execute(ctx, spec, profile, sink);
}

// Opens one default session for each eager profile and keeps it only after it has started. If one
// fails, the sessions adopted so far are closed and the rest are not tried: with a, b and c eager
// and b failing, a is closed and c is never started.
Error CLI::Start(const Context& ctx) {
  std::vector<std::string> eager;  // in byte order: the profile table is a sorted map
  for (const auto& [name, profile] : profiles_) {
    // Asking `executorFor` rather than reading `Persistent` leaves out profiles such as codex-exec
    // with the flag set, which belong to another executor.
    if (executorFor(profile) == executorKind::persistent && profile.Mode != kModePersistentLazy) {
      eager.push_back(name);
    }
  }
  for (const auto& name : eager) {
    sessionKey key{name, runtime::kDefaultSession};
    auto started = persistent_->startProfileSession(ctx, key, profiles_.at(name));
    if (!started.ok()) {
      persistent_->closeAll();
      return Wrapf(started.error(), "cli adapter: start target {}: {}", Quote(name),
                   started.error().message());
    }
    // Ownership of the started session passes to the executor here, which is what lets closeAll
    // reach it if a later target fails.
    persistent_->adopt(key, std::move(*started));
    logger_->Info("cli adapter: persistent session started", {{"target", name}});
  }
  return Error();
}

Error CLI::KeepConversations(const Context& ctx, std::shared_ptr<runtime::ConversationStore> store,
                             const std::string& adapter) {
  // The first failure ends the loop, so an executor handled before it has already been given the
  // store.
  for (resumableExecutor* e : resumable_) {
    if (Error err = e->Keep(ctx, store, adapter, logger_)) {
      return Wrap(err, "cli adapter: load conversations");
    }
  }
  return Error();
}

Error CLI::Stop(const Context& ctx) {
  Error first;
  // An error does not end the loop: the remaining executors must still be stopped, and the first
  // error is kept for the caller.
  for (sessionReporter* r : reporters_) {
    Error err = r->Stop(ctx);
    if (err && !first) first = err;
  }
  return first;
}

Result<runtime::CommandResponse> CLI::HandleCommand(const Context& ctx,
                                                    const runtime::CommandRequest& req) {
  if (req.type == runtime::kCommandSessionList) return handleSessionList(req);
  if (req.type == runtime::kCommandUsageStatus) return handleUsageStatus(ctx, req);
  return Errorf("cli adapter: unsupported command {}", Quote(req.type));
}

// Flattens the sessions into a text map with numbered keys. Two sessions give "session.0.label" to
// "session.1.session_id", a count of "2" and both labels joined by a comma.
runtime::CommandResponse CLI::handleSessionList(const runtime::CommandRequest& req) {
  std::vector<sessionListEntry> entries;
  for (sessionReporter* r : reporters_) {
    auto s = r->Sessions();
    entries.insert(entries.end(), s.begin(), s.end());
  }
  // Sorting comes before numbering, so the indexes follow the labels and not the order in which
  // the executors were asked.
  std::sort(
      entries.begin(), entries.end(),
      [](const sessionListEntry& a, const sessionListEntry& b) { return a.label() < b.label(); });
  runtime::CommandResponse resp{.request_id = req.request_id,
                                .type = req.type,
                                .adapter = req.adapter,
                                .target = req.target,
                                .session_id = req.session_id};
  std::string labels;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    std::string prefix = fmt::format("session.{}.", i);
    resp.result[prefix + "label"] = e.label();
    resp.result[prefix + "mode"] = e.mode;
    resp.result[prefix + "target"] = e.target;
    resp.result[prefix + "session_id"] = e.sessionID;
    if (i > 0) labels += ",";
    labels += e.label();
  }
  // Both keys are set even without sessions, as "0" and an empty text, so a reader need not treat
  // a missing key as none.
  resp.result["count"] = std::to_string(entries.size());
  resp.result["sessions"] = labels;
  return resp;
}

Result<runtime::CommandResponse> CLI::handleUsageStatus(const Context& ctx,
                                                        const runtime::CommandRequest& req) {
  // The target must have a profile even when a custom checker is set, since the checker is handed
  // that profile.
  auto it = profiles_.find(req.target);
  if (it == profiles_.end()) return Errorf("cli adapter: unknown target {}", Quote(req.target));
  Result<std::optional<runtime::AgentUsageStatus>> checked =
      StatusChecker ? StatusChecker(ctx, req.target, it->second)
                    : checkUsage(ctx, req.target, it->second);
  if (!checked.ok()) return checked.error();
  // Two layers are opened in turn: the Result says whether the probe failed, the optional whether
  // it had anything to say. Dereferencing twice below is valid only after both checks.
  if (!checked->has_value()) {
    return Errorf("cli adapter: status checker returned nil result for target {}",
                  Quote(req.target));
  }
  runtime::AgentUsageStatus status = std::move(**checked);
  // When no limit, reset time or metadata was found, the marker tells a caller whether there is at
  // least raw text to show. A single metadata entry from the probe is enough to leave the marker
  // out.
  if (status.daily_limit.empty() && status.daily_reset_time.empty() &&
      status.weekly_limit.empty() && status.weekly_reset_time.empty() && status.metadata.empty()) {
    status.metadata["parse_status"] = status.raw_output.empty() ? "empty" : "raw_only";
  }
  return runtime::CommandResponse{.request_id = req.request_id,
                                  .type = req.type,
                                  .adapter = req.adapter,
                                  .target = req.target,
                                  .session_id = req.session_id,
                                  .usage_status = std::move(status)};
}

Error CLI::TerminateSession(const Context& ctx, const std::string& target,
                            const std::string& sessionID) {
  auto it = profiles_.find(target);
  // A target without a profile is not rejected here; it goes to the persistent executor, so the
  // caller reads "no session" and not "unknown target".
  executorKind kind = it == profiles_.end() ? executorKind::persistent : executorFor(it->second);
  // There are three outcomes: an error is passed on unchanged, true means the session was ended,
  // and false becomes the error below, where an empty id is shown under the default session's
  // name.
  Result<bool> found = reporterOf(kind).Terminate(ctx, target, sessionID);
  if (!found.ok()) return found.error();
  if (*found) return Error();
  return Errorf("cli adapter: no session {} for target {}",
                Quote(runtime::SessionOrDefault(sessionID)), Quote(target));
}

}  // namespace vumo::adapters::cli
