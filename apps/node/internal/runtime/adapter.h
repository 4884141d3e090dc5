// The interfaces between the run core and the adapters.
//
// Every operation takes the caller's context first, except Name, GetAdapter and
// LookupAdapter. Adapters are shared: the registry holds them as
// std::shared_ptr<Adapter>, and whoever uses one keeps its own reference for the call.
//
// The optional interfaces (CommandHandler, SessionTerminator, and LifecycleAdapter of
// the registry) are implemented by the adapter class itself and discovered with
// dynamic_cast on the adapter at the moment of use:
//   if (auto* handler = dynamic_cast<CommandHandler*>(adapter.get())) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apps/node/internal/runtime/records.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace vumo::runtime {

// Receives one run's events. The sink takes no lock: an adapter calls it for one run
// from one task at a time.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends `ev` on; an error when it could not be sent (for example once the edge link
  // is lost).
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
  // error for a failed one. Stops promptly and returns when `ctx` ends.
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
