/*
 * Walks the payload's adapter entries in order, picks a build function by the entry's type and
 * registers the adapter it returns under the entry's name and type. The build functions share one
 * signature, so the lookup can hand back any of them as a plain pointer, with null for an unknown
 * type. The first error returns at once, and the local registry goes with it, along with the
 * adapters already added. The build options matter only to the CLI adapter.
 */
#include "apps/node/internal/adapters/factory.h"

#include <functional>
#include <string_view>
#include <utility>

#include "apps/node/internal/adapters/cli/cli.h"
#include "apps/node/internal/adapters/mock/mock.h"
#include "apps/node/internal/adapters/ollama/ollama.h"
#include "apps/node/internal/adapters/vllm/vllm.h"
#include "packages/base/text.h"
#include "packages/config/adapter_conf.h"

namespace vumo::adapters {
namespace {

using observability::LoggerPtr;

// One builder per adapter type, from the entry's configuration record.
Result<AdapterPtr> buildCLI(const vumo::AdapterConfig& entry, const LoggerPtr& logger,
                            const BuildOptions& opts) {
  config::CLIConf conf = config::CLIConfFromEntry(entry);
  // Each run of a profile gets the profile's limits over the adapter's, as configured.
  std::function<GroupLimits(const std::string&)> limitsFor;
  if (opts.containment) {
    // Copies the cgroups settings into the closure: opts is only a reference, and the adapter may
    // ask for limits long after this build has returned. Without containment the function stays
    // empty, so it must be tested before it is called.
    limitsFor = [cgroups = opts.cgroups](const std::string& profile) {
      return config::LimitsFor(cgroups, profile);
    };
  }
  return AdapterPtr(std::make_shared<cli::CLI>(std::move(conf.Profiles), logger, opts.containment,
                                               std::move(limitsFor)));
}

Result<AdapterPtr> buildMock(const vumo::AdapterConfig&, const LoggerPtr& logger,
                             const BuildOptions&) {
  return AdapterPtr(std::make_shared<mock::Mock>(logger));
}

Result<AdapterPtr> buildOllama(const vumo::AdapterConfig& entry, const LoggerPtr& logger,
                               const BuildOptions&) {
  config::OllamaConf conf = config::OllamaConfFromEntry(entry);
  // Disabled entries never get this far, so the record is marked enabled whatever the conversion
  // left in it.
  conf.Enabled = true;
  return AdapterPtr(std::make_shared<ollama::Ollama>(conf, logger, entry.name()));
}

Result<AdapterPtr> buildVllm(const vumo::AdapterConfig& entry, const LoggerPtr& logger,
                             const BuildOptions&) {
  config::VllmConf conf = config::VllmConfFromEntry(entry);
  conf.Enabled = true;
  return AdapterPtr(std::make_shared<vllm::Vllm>(conf, logger, entry.name()));
}

using builder = Result<AdapterPtr> (*)(const vumo::AdapterConfig&, const LoggerPtr&,
                                       const BuildOptions&);

// Adapter types match exactly, case included.
builder builderFor(std::string_view type) {
  if (type == "cli") return buildCLI;
  if (type == "mock") return buildMock;
  if (type == "ollama") return buildOllama;
  if (type == "vllm") return buildVllm;
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<Registry>> BuildFromPayload(const vumo::NodeConfigPayload* payload,
                                                   LoggerPtr logger, const BuildOptions& opts) {
  // Replaced before the loop, so no build function is handed a null logger.
  if (!logger) logger = observability::NopLogger();
  auto registry = std::make_shared<Registry>();
  if (!payload) return registry;
  for (const vumo::AdapterConfig& entry : payload->adapters()) {
    // This test has to precede the type lookup, or a disabled entry of unknown type would fail the
    // build.
    if (!entry.enabled()) continue;
    builder build = builderFor(entry.type());
    if (!build) return Errorf("adapters: unknown adapter type {}", Quote(entry.type()));
    Result<AdapterPtr> adapter = build(entry, logger, opts);
    if (!adapter.ok()) return adapter.error();
    // The entry's target is not used: an instance serves every target it offers.
    registry->RegisterKeyed(entry.name(), entry.type(), std::move(adapter).value());
  }
  return registry;
}

}  // namespace vumo::adapters
