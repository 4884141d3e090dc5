// The fixed description of the node as a host service: what `setup` installs and where.
// Its values are compiled in.
#pragma once

#include <string>

namespace vumo::config {

struct AppSpec {
  std::string Name;            // service and unit name
  std::string Description;     // the unit's description
  std::string DefaultConfig;   // configuration path when `setup` is given none
  std::string DefaultDataDir;  // the service's working and data directory
  std::string DefaultUnit;     // systemd unit file path
  std::string ConfigTemplate;  // the starter configuration file's text
};

// The starter configuration: the loopback edge on port 9090, a placeholder token for the
// operator to replace, level info, compact logs and metrics on port 9091.
inline constexpr const char* kConfigTemplate =
    "transport:\n"
    "  edge_addr: \"localhost:9090\"\n"
    "  token: \"fillthis\"\n"
    "\n"
    "logging:\n"
    "  level: \"info\"\n"
    "  pretty: false\n"
    "\n"
    "metrics:\n"
    "  port: 9091\n";

// The node's service description.
AppSpec NodeSpec();

}  // namespace vumo::config
