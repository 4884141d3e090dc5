// The interfaces between the run core and the adapters: `EventSink` (where a run's events
// go), `Adapter` (a means of execution), the optional `CommandHandler`, `SessionTerminator`
// and `ConversationKeeper`, the conversation records an adapter may keep
// (`ConversationRecord` in a `ConversationStore`), and the `Router` with the `ResolvedRun`
// it hands out.
//
// Every operation takes the caller's context first, except Name, GetAdapter and
// LookupAdapter. Adapters are shared: the registry holds them as
// std::shared_ptr<Adapter>, and whoever uses one keeps its own reference for the call.
//
// The optional interfaces (CommandHandler, SessionTerminator, ConversationKeeper, and
// LifecycleAdapter of the registry) are implemented by the adapter class itself and
// discovered with dynamic_cast on the adapter at the moment of use:
//   if (auto* handler = dynamic_cast<CommandHandler*>(adapter.get())) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/runtime/records.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace vumo::runtime {

// Receives one run's events. The sink takes no lock: an adapter calls it for one run
// from one task at a time.
//
// A failed Emit. Emit fails when the event could not be sent, and then nothing later of
// the run can be: a run sends on the link it arrived on, and once that link is gone every
// send fails ("not connected"), even after the node has dialled the edge again. So a
// failed Emit ends the run, whichever event it was:
//  - the adapter stops the work it started for the run (kills its process, ends its
//    request, aborts the prompt on a server, drains a kept session's answer so that it
//    does not reach the next run), emits nothing more, and returns that error unchanged
//    from Execute: the run is recorded as failed with it;
//  - the last event is no exception: the Emit of "complete" is the run's result;
//  - only the Emit of an "error" or "cancelled" event is not looked at: the run ends
//    with its own error either way.
// The node's own sink holds a run's last event back and sends it once the run's record is
// final, so there the Emit of a last event never fails; a failed send of it is logged and
// the recorded outcome stands.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `ev` on; an error when it could not be sent (see above).
  virtual Error Emit(const Context& ctx, const RuntimeEvent& ev) = 0;
};

// A means of execution. Safe for concurrent use: runs of one adapter execute at once.
class Adapter {
 public:
  virtual ~Adapter() = default;

  // What this instance offers; may consult the adapter's backend. Called for every run
  // request before admission and for the capabilities command.
  virtual Result<runtime::Capabilities> Capabilities(const Context& ctx) = 0;

  // Runs `spec` to its end on the caller's task, emitting its events through `sink` in
  // order: "start" first, then one of "complete", "error" or "cancelled" last (failures
  // found before "start" are returned without an event). Returns success for a
  // completed run, ErrRunCancelled (possibly wrapped) for a cancelled one, any other
  // error for a failed one. Stops promptly and returns when `ctx` ends, and ends the run
  // as the sink's rule says when an Emit fails.
  virtual Error Execute(const Context& ctx, const ExecutionSpec& spec, EventSink& sink) = 0;

  // The type name: "cli", "mock", "ollama" or "vllm".
  virtual std::string Name() const = 0;
};

// Optional: node commands addressed to the adapter.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual Result<CommandResponse> HandleCommand(const Context& ctx, const CommandRequest& req) = 0;
};

// Optional: ends and forgets the adapter's conversation session for a target and
// session id.
class SessionTerminator {
 public:
  virtual ~SessionTerminator() = default;
  virtual Error TerminateSession(const Context& ctx, const std::string& target,
                                 const std::string& session_id) = 0;
};

// One conversation an agent tool keeps across runs: the identifier the tool gave it, under
// the adapter instance, executor mode, target and session id it belongs to.
struct ConversationRecord {
  std::string adapter;  // the adapter's instance key
  std::string mode;     // "codex-exec", "antigravity-print"
  std::string target;
  std::string session_id;
  std::string external_id;
};

// Where adapters keep their conversations' identifiers, so that a conversation outlives
// the node process. Safe for concurrent use.
class ConversationStore {
 public:
  virtual ~ConversationStore() = default;
  // Every conversation of the adapter instance `adapter`.
  virtual Result<std::vector<ConversationRecord>> LoadConversations(
      const Context& ctx, std::string_view adapter) = 0;
  // Adds the conversation or replaces its identifier.
  virtual Error SaveConversation(const Context& ctx, const ConversationRecord& rec) = 0;
  // Removes the conversation; one that is not kept is no error.
  virtual Error ForgetConversation(const Context& ctx, const ConversationRecord& rec) = 0;
};

// Optional: an adapter whose conversations outlive the node. Called once at start, after
// the history is open and before any run, with the adapter's instance key.
class ConversationKeeper {
 public:
  virtual ~ConversationKeeper() = default;
  virtual Error KeepConversations(const Context& ctx, std::shared_ptr<ConversationStore> store,
                                  const std::string& adapter) = 0;
};

// An ExecutionSpec with the adapter that will execute it.
struct ResolvedRun {
  ExecutionSpec spec;
  std::shared_ptr<Adapter> adapter;
};

// Finds adapters by instance key or type name and resolves run requests. Safe for
// concurrent use.
class Router {
 public:
  virtual ~Router() = default;
  // The adapter, or nullptr when none has that name.
  virtual std::shared_ptr<Adapter> GetAdapter(std::string_view name) const = 0;
  // The adapter, or the registry's lookup error.
  virtual Result<std::shared_ptr<Adapter>> LookupAdapter(std::string_view name) const = 0;
  virtual Result<ExecutionSpec> Resolve(const Context& ctx, const RunRequest& req) const = 0;
  virtual Result<ResolvedRun> ResolveAdapter(const Context& ctx, const RunRequest& req) const = 0;
};

}  // namespace vumo::runtime
