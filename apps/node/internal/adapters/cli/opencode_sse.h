// OpenCode server sessions: profiles with mode "opencode-sse" drive OpenCode through its
// HTTP server rather than one process per run. For each target and session id the node
// keeps one OpenCode server (started by the node on the loopback interface, or an existing
// one named by "--attach") and one OpenCode session on it. A run opens the server's global
// event stream, creates the OpenCode session on first use, posts the prompt, and turns the
// server-sent events of that session into the run's events until the session goes idle,
// fails, the stream ends or the run is cancelled. Permission requests are answered at once.
//
// Concurrency: the session table (session_table.h) is not locked while a local server
// starts; a second run of a session whose server is starting waits for that start and
// shares it, and a Stop during the start kills the new server. Each
// record's lock is held for a whole run, so runs of one session never share an event
// stream; runs of different sessions go on in parallel. Per run there is the run's task
// (the only one that calls the sink) and the stream reader; per owned server, two log
// readers that drain its output for its whole life.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/adapters/cli/executor.h"
#include "apps/node/internal/adapters/cli/opencode_events.h"
#include "apps/node/internal/adapters/cli/session_table.h"
#include "packages/observability/logger.h"

namespace vumo::adapters::cli {

// Options read from the profile's `args`; never passed to a process.
struct opencodeRunOpts {
  std::string AttachURL, Model, Agent, Variant, Title, Dir;
  bool DangerouslySkipPermissions = false;
};
opencodeRunOpts parseOpencodeRunArgs(const std::vector<std::string>& args);

// The "model" member of a prompt for `model` ("provider/model...").
Result<nlohmann::json> opencodeModelPayload(const std::string& model);

class opencodeServer;

struct opencodeSSESession {
  sessionKey key;
  std::string serverURL;                // without trailing "/"
  std::string sessionID;                // OpenCode's id; empty until a run creates it
  std::shared_ptr<opencodeServer> cmd;  // the server the node started, if any
  bool owned = false;
  // The node's server for it is gone and the record out of the table; guarded by `mu`.
  bool serverLost = false;
  std::mutex mu;  // held for the whole of each run
};

class opencodeExecutor final : public executor, public sessionReporter {
 public:
  explicit opencodeExecutor(observability::LoggerPtr logger);
  ~opencodeExecutor() override;

  Error Execute(const Context& ctx, const runtime::ExecutionSpec& spec,
                const CLIProfileConf& profile, runtime::EventSink& sink) override;
  std::vector<sessionListEntry> Sessions() override;
  // Forgets every record and kills (and reaps) the servers the node started.
  Error Stop(const Context& ctx) override;
  // Forgets one record and kills (and reaps) its server when the node started it. Nothing
  // is sent to the server.
  Result<bool> Terminate(const Context& ctx, const std::string& target,
                         const std::string& sessionID) override;

  // How long a started server has to print its listen line.
  std::chrono::milliseconds listenTimeout{std::chrono::seconds(30)};

  // The pid of the server the node started for (target, session id), or -1.
  int serverPid(const std::string& target, const std::string& sessionID);

 private:
  Result<std::shared_ptr<opencodeSSESession>> resolve(const Context& ctx,
                                                      const runtime::ExecutionSpec& spec,
                                                      const CLIProfileConf& profile,
                                                      const opencodeRunOpts& opts);
  Result<std::shared_ptr<opencodeServer>> startServer(const Context& ctx, const std::string& target,
                                                      const CLIProfileConf& profile);

  observability::LoggerPtr logger_;
  sessionTable<opencodeSSESession> sessions_;
};

}  // namespace vumo::adapters::cli
