// Registry: the node's adapter instances, each under an instance key, so one node can run
// several instances of one adapter type (two Ollama servers, say). Finds adapters by key
// or by type name, and starts and stops those with a lifecycle.
//
// REQUIRES external synchronization for registration. The registry is filled once,
// before the node starts serving, and only read afterwards; reads (Get, Lookup, MustGet,
// All) are then safe from any thread. It holds no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/runtime/adapter.h"
#include "packages/base/context.h"
#include "packages/base/error.h"
#include "packages/base/result.h"

namespace vumo::adapters {

// Optional adapter interface: adapters that hold resources beyond a run (eager sessions)
// implement it. Discovered with dynamic_cast on the adapter, like the other optional
// interfaces of the run core.
class LifecycleAdapter {
 public:
  virtual ~LifecycleAdapter() = default;
  virtual Error Start(const Context& ctx) = 0;
  virtual Error Stop(const Context& ctx) = 0;
};

using AdapterPtr = std::shared_ptr<runtime::Adapter>;

class Registry {
 public:
  // Registers under the adapter's Name as both key and type name.
  void Register(AdapterPtr adapter);
  // Registers under `key`, or under `type_name` when the key is empty. A key that exists
  // is replaced in place and keeps its position in the registration order. A null
  // adapter is a programming error (std::invalid_argument).
  void RegisterKeyed(std::string key, std::string type_name, AdapterPtr adapter);

  // The adapter stored under exactly `key`, or nullptr.
  AdapterPtr Get(std::string_view key) const;
  // The adapter for an instance key, or else for a type name with exactly one instance.
  // Fails with "adapter %q is ambiguous: matches instance keys [k1 k2]; use an instance
  // key" or "adapter %q not found".
  Result<AdapterPtr> Lookup(std::string_view name) const;
  // As Lookup, for names that must exist: a failure throws std::logic_error with
  // "adapter %q not registered".
  AdapterPtr MustGet(std::string_view name) const;
  // Every adapter, in registration order.
  std::vector<AdapterPtr> All() const;
  size_t Size() const { return order_.size(); }

  // Hands `store` to every adapter whose conversations outlive the node, with its instance
  // key, in registration order; fails with "adapter %q: %w" on the first failure.
  Error KeepConversations(const Context& ctx, std::shared_ptr<runtime::ConversationStore> store);

  // Starts the lifecycle adapters in registration order. On the first failure, stops
  // those already started (newest first, with a never-cancelled context, ignoring their
  // errors), starts no more, and returns "adapter %q start: %w".
  Error Start(const Context& ctx);
  // Stops every lifecycle adapter, newest first, even after a failure; returns the first
  // failure as "adapter %q stop: %w".
  Error Stop(const Context& ctx);

 private:
  struct entry {
    std::string type_name;
    AdapterPtr adapter;
  };
  std::map<std::string, entry, std::less<>> entries_;
  std::vector<std::string> order_;  // instance keys in order of first registration
};

}  // namespace vumo::adapters
