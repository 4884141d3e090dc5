// CLI: the adapter that runs local AI coding-agent tools (Claude Code, Codex, OpenCode,
// Cline, Antigravity, or any program a profile describes). Its targets are its profile
// names; each run goes to one of five executors, chosen by the profile's `mode` and
// `persistent` fields (`executorFor`). What the node relies on of each tool is gathered in
// agent_tools.md beside this file. The executors build on executor.h; this front builds on
// them.
//
// Concurrency: runs, commands and terminations arrive on separate tasks and may overlap,
// also for one target. The front takes no lock: the profile table is read-only after
// construction and every session-holding executor guards its own session table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/node/internal/adapters/cli/executor.h"
#include "apps/node/internal/adapters/registry.h"
#include "apps/node/internal/runtime/adapter.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/config/adapter_conf.h"
#include "packages/observability/logger.h"

namespace vumo::adapters::cli {

using config::CLIProfiles;

// Which executor a profile's runs go to. `mode` compares exactly.
enum class executorKind { oneShot, persistent, codexExec, antigravityPrint, opencodeSSE };
executorKind executorFor(const CLIProfileConf& profile);

// The usage probe behind "usage_status": the parsed usage limits of a target's tool, or
// nothing, or an error.
using StatusCheckFunc = std::function<Result<std::optional<runtime::AgentUsageStatus>>(
    const Context&, const std::string& target, const CLIProfileConf& profile)>;

class persistentExecutor;
class persistentTool;
class resumableExecutor;

// The strategy of a persistent session (persistent_tool.h), chosen here where the executor
// is built: Claude Code's own for a Claude Code profile on a terminal, Claude Code's
// start-up screens alone for any other terminal profile (a wrapper may start it under
// another name), the plain strategy for a session on pipes.
std::unique_ptr<persistentTool> newPersistentTool(const sessionKey& key,
                                                  const CLIProfileConf& profile,
                                                  observability::LoggerPtr logger);

class CLI final : public runtime::Adapter,
                  public runtime::CommandHandler,
                  public runtime::SessionTerminator,
                  public runtime::ConversationKeeper,
                  public LifecycleAdapter {
 public:
  static constexpr int64_t kMaxConcurrency = 4;

  // `containment` (null: none) and `limitsFor` (empty: no limits) place every process the
  // adapter starts (status/placement.h).
  CLI(CLIProfiles profiles, observability::LoggerPtr logger,
      std::shared_ptr<Containment> containment = nullptr, status::limitsFunc limitsFor = {});
  ~CLI() override;

  std::string Name() const override { return "cli"; }
  // Targets: the profile names in byte order; at most 4 concurrent runs. Never fails.
  Result<runtime::Capabilities> Capabilities(const Context& ctx) override;
  // "cli adapter: unknown target %q" (no event) for a target without a profile;
  // otherwise the chosen executor's result, unchanged.
  Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                runtime::EventSink& sink) override;
  // "session_list" and "usage_status"; other types fail with
  // "cli adapter: unsupported command %q".
  Result<runtime::CommandResponse> HandleCommand(const Context& ctx,
                                                 const runtime::CommandRequest& req) override;
  // No error when a session was found and ended; otherwise
  // "cli adapter: no session %q for target %q" or the executor's error.
  Error TerminateSession(const Context& ctx, const std::string& target,
                         const std::string& sessionID) override;
  // Keeps the codex-exec and antigravity-print conversations in `store` and takes those
  // an earlier process of the node left there.
  Error KeepConversations(const Context& ctx, std::shared_ptr<runtime::ConversationStore> store,
                          const std::string& adapter) override;
  // Opens the eager persistent sessions.
  Error Start(const Context& ctx) override;
  // Stops every session reporter; the first error.
  Error Stop(const Context& ctx) override;

  // The usage probe; unset: the built-in probe (status::CheckUsage).
  StatusCheckFunc StatusChecker;

  const observability::LoggerPtr& logger() const { return logger_; }

 private:
  executor& executorOf(executorKind kind);
  sessionReporter& reporterOf(executorKind kind);
  Result<runtime::CommandResponse> handleUsageStatus(const Context& ctx,
                                                     const runtime::CommandRequest& req);
  runtime::CommandResponse handleSessionList(const runtime::CommandRequest& req);

  const CLIProfiles profiles_;
  observability::LoggerPtr logger_;
  std::unique_ptr<executor> oneShotExecutor_;
  // The session-holding executors, in the order "session_list" and Stop visit them:
  // persistent, codex-exec, antigravity-print, opencode-sse.
  struct sessionExecutor {
    std::unique_ptr<executor> run;
    sessionReporter* reporter;  // the same object as `run`
  };
  sessionExecutor persistentExecutor_, codexExecutor_, antigravityExecutor_, opencodeExecutor_;
  persistentExecutor* persistent_ = nullptr;  // the object behind persistentExecutor_
  std::vector<sessionReporter*> reporters_;
  std::vector<resumableExecutor*> resumable_;  // codex-exec, antigravity-print
};

}  // namespace vumo::adapters::cli
