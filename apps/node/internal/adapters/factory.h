// BuildFromPayload: the node's adapters, made from the adapter entries the edge sends at
// registration (the node has no adapter configuration of its own).
#pragma once

#include <memory>

#include "apps/node/internal/adapters/registry.h"
#include "packages/base/resource_group.h"
#include "packages/base/result.h"
#include "packages/config/config.h"
#include "packages/observability/logger.h"
#include "vumo/runtime.pb.h"

namespace vumo::adapters {

// What the node's own configuration adds to the edge's: the containment in force (null:
// none, as with `cgroups.mode: off`) and the limits of the CLI adapter's runs.
struct BuildOptions {
  std::shared_ptr<Containment> containment;
  config::CgroupsConf cgroups;
};

// A registry holding one adapter per enabled entry, in payload order, under the entry's
// `name` (or its `type` when the name is empty). Disabled entries are skipped before
// their type is looked at. An absent payload, or one without adapters, gives an empty
// registry. Fails with "adapters: unknown adapter type %q" for a type other than "cli",
// "mock", "ollama" or "vllm"; nothing built so far is kept.
Result<std::shared_ptr<Registry>> BuildFromPayload(const vumo::NodeConfigPayload* payload,
                                                   observability::LoggerPtr logger,
                                                   const BuildOptions& opts = {});

}  // namespace vumo::adapters
