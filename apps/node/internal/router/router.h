// The run router: resolves a run request to the adapter that executes it, over the
// adapter registry. Safe for concurrent use once the registry is filled (the registry is
// only read).
#pragma once

#include <memory>
#include <string_view>

#include "apps/node/internal/adapters/registry.h"
#include "apps/node/internal/runtime/adapter.h"
#include "packages/observability/logger.h"

namespace vumo::router {

// A router over `registry`: names resolve by instance key or by the type of the only
// instance. A null logger logs nothing.
std::shared_ptr<runtime::Router> NewRouter(std::shared_ptr<adapters::Registry> registry,
                                           observability::LoggerPtr logger);

class defaultRouter final : public runtime::Router {
 public:
  defaultRouter(std::shared_ptr<adapters::Registry> registry, observability::LoggerPtr logger);

  // The registry's Lookup; a lookup failure gives nullptr.
  std::shared_ptr<runtime::Adapter> GetAdapter(std::string_view name) const override;
  // The registry's Lookup, its error unchanged.
  Result<std::shared_ptr<runtime::Adapter>> LookupAdapter(std::string_view name) const override;
  // The request copied into an execution spec once its adapter name resolves. Fails with
  // "router: adapter is required" or "router: <lookup error>".
  Result<runtime::ExecutionSpec> Resolve(const Context& ctx,
                                         const runtime::RunRequest& req) const override;
  // Resolve, and the adapter the ExecutionSpec's name resolves to.
  Result<runtime::ResolvedRun> ResolveAdapter(const Context& ctx,
                                              const runtime::RunRequest& req) const override;

 private:
  std::shared_ptr<adapters::Registry> registry_;
  observability::LoggerPtr logger_;
};

}  // namespace vumo::router
