/*
 * Turns a run request into an execution spec and the adapter that will run it, with the registry
 * deciding what a name means. Resolve checks the name and copies the request; ResolveAdapter
 * builds on it and adds the adapter. The router changes none of its members after construction.
 */
#include "apps/node/internal/router/router.h"

#include <stdexcept>
#include <utility>

#include "apps/node/internal/runtime/convert.h"

namespace vumo::router {

std::shared_ptr<runtime::Router> NewRouter(std::shared_ptr<adapters::Registry> registry,
                                           observability::LoggerPtr logger) {
  return std::make_shared<defaultRouter>(std::move(registry), std::move(logger));
}

defaultRouter::defaultRouter(std::shared_ptr<adapters::Registry> registry,
                             observability::LoggerPtr logger)
    : registry_(std::move(registry)),
      logger_(logger ? std::move(logger) : observability::NopLogger()) {
  // Tests the member, as the parameter has been moved from and is null by now.
  if (!registry_) throw std::invalid_argument("router: nil registry");
}

std::shared_ptr<runtime::Adapter> defaultRouter::GetAdapter(std::string_view name) const {
  Result<adapters::AdapterPtr> adapter = registry_->Lookup(name);
  // Drops the lookup error, so an unknown and an ambiguous name look alike to the caller.
  return adapter.ok() ? std::move(adapter).value() : nullptr;
}

Result<std::shared_ptr<runtime::Adapter>> defaultRouter::LookupAdapter(
    std::string_view name) const {
  return registry_->Lookup(name);
}

Result<runtime::ExecutionSpec> defaultRouter::Resolve(const Context&,
                                                      const runtime::RunRequest& req) const {
  if (req.adapter.empty()) return Error::New("router: adapter is required");
  // This lookup only proves that the name resolves; the adapter found is discarded.
  if (Result<adapters::AdapterPtr> adapter = registry_->Lookup(req.adapter); !adapter.ok()) {
    return Wrap(adapter.error(), "router");
  }
  runtime::ExecutionSpec spec = runtime::ToExecutionSpec(req);
  logger_->Debug("resolved execution spec",
                 {{"run_id", spec.run_id}, {"adapter", spec.adapter}, {"target", spec.target}});
  return spec;
}

Result<runtime::ResolvedRun> defaultRouter::ResolveAdapter(const Context& ctx,
                                                           const runtime::RunRequest& req) const {
  Result<runtime::ExecutionSpec> spec = Resolve(ctx, req);
  // Returned as it is: Resolve has already put "router" in front, and wrapping again would double
  // it.
  if (!spec.ok()) return spec.error();
  Result<adapters::AdapterPtr> adapter = registry_->Lookup(spec->adapter);
  if (!adapter.ok()) return Wrap(adapter.error(), "router");
  return runtime::ResolvedRun{std::move(spec).value(), std::move(adapter).value()};
}

}  // namespace vumo::router
