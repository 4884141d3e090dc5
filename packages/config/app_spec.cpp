/*
 * Assembles the node's service description as a new value on each call, so callers may change
 * their copy freely.
 */
#include "packages/config/app_spec.h"

namespace vumo::config {

AppSpec NodeSpec() {
  return AppSpec{
      .Name = "vumo-node",
      .Description = "VUMO Node \u2014 runtime worker",
      .DefaultConfig = "/etc/vumo/node.yaml",
      .DefaultDataDir = "/var/lib/vumo/node",
      .DefaultUnit = "/etc/systemd/system/vumo-node.service",
      .ConfigTemplate = kConfigTemplate,
  };
}

}  // namespace vumo::config
