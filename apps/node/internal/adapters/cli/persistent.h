// Persistent sessions: agent tools kept running between runs. Each live process is a
// session keyed by the run's target and session id ("default" for an empty one); a run
// writes its prompt into the session and reads the tool's output until the answer is
// judged complete (a completion-marker line, or quiet for the idle time), streaming it to
// the run's sink through an output filter (persistent_output_filter.h).
//
// A session runs on a pseudo-terminal (profile `terminal`: full-screen tools such as
// Claude Code, prompts typed and ended with Enter) or on pipes (a line-oriented tool
// reading prompts on standard input). The executor names no tool: what it needs to know
// of one (start-up screens to answer while the start-up output is drained, the filter of
// its answers, screens that change a run's course) it asks the session's persistentTool
// (persistent_tool.h), whose strategies are named after their tools.
//
// Threads and locks. Each session is a child session (terminal/session.h) whose one
// background thread, its reader, puts the tool's output on the session's queue of 1024
// items and, once the output ends, the exit result on its done queue before closing the
// output queue; runs read that queue directly. The session table (session_table.h) is
// never locked while a session starts, so a slow start-up drain holds up no other session,
// list or terminate; a run that finds its session starting waits for that start instead
// of starting a second process. A session's run lock keeps its runs one at a time; a run may
// take the table lock briefly while holding its run lock, never the other way round.
// Closing a session kills its process; a session object destroyed while its process
// runs kills it and joins its thread, so nothing outlives the executor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/adapters/cli/executor.h"
#include "apps/node/internal/adapters/cli/persistent_tool.h"
#include "apps/node/internal/adapters/cli/session_table.h"
#include "packages/base/line_splitter.h"
#include "packages/observability/logger.h"

namespace vumo::adapters::cli {

class profileSession;

class persistentExecutor final : public executor, public sessionReporter {
 public:
  // `newTool` makes each session's strategy (persistent_tool.h).
  persistentExecutor(observability::LoggerPtr logger, persistentToolFactory newTool);
  ~persistentExecutor() override;

  Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                const CLIProfileConf& profile, runtime::EventSink& sink) override;
  // mode "persistent", in no particular order.
  std::vector<sessionListEntry> Sessions() override;
  // Closes every session and empties the table; the first failure as
  // "cli adapter: close session %q/%q: %w".
  Error Stop(const Context& ctx) override;
  Result<bool> Terminate(const Context& ctx, const std::string& target,
                         const std::string& sessionID) override;

  // Starts a session (start-up drain included) without entering it in the table.
  Result<std::shared_ptr<profileSession>> startProfileSession(const Context& ctx,
                                                              const sessionKey& key,
                                                              const CLIProfileConf& profile);
  // Enters a started session in the table.
  void adopt(const sessionKey& key, std::shared_ptr<profileSession> session);
  // Closes and forgets every session (the undoing of eager starts); errors are dropped.
  void closeAll();

 private:
  // The session of the run's key, started and entered when there is none and the session
  // mode allows it.
  Result<std::shared_ptr<profileSession>> resolveSession(const runtime::ExecutionSpec& spec,
                                                         const CLIProfileConf& profile,
                                                         const Context& ctx);
  void removePersistentSession(const std::shared_ptr<profileSession>& session);
  static Error closeSessions(sessionTable<profileSession>::Map sessions);

  observability::LoggerPtr logger_;
  const persistentToolFactory newTool_;
  sessionTable<profileSession> sessions_;
};

// The splitter of a session's marker lines: between chunks an unfinished line keeps its
// newest 8192 bytes.
LineSplitter markerLineSplitter();
// The lines `text` completes, without trailing CRs; the rest stays held in `lines`.
std::vector<std::string> consumeCompleteLines(LineSplitter& lines, std::string_view text);

}  // namespace vumo::adapters::cli
