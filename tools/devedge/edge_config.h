// The development edge's configuration file: what it sends every node at registration.
//
//   node_id: dev-node-1        # optional; default "node-<n>" by connection order
//   alias: dev-node            # optional
//   adapters:                  # the adapter entries, in order
//     - type: mock
//       enabled: true          # optional; default true
//       name: ""               # optional instance key
//       settings: {}           # optional untyped settings (the CLI profiles, base_url, ...)
//   runtime:
//     concurrency: 4
//     workspace_root: ""
//
// YAML or JSON (JSON is read as YAML). A file that is only a list is the adapter list.
#pragma once

#include <string>

#include "packages/base/result.h"
#include "vumo/runtime.pb.h"

namespace vumo::devedge {

struct EdgeConfig {
  std::string node_id;  // empty: "node-<n>"
  std::string alias;
  vumo::NodeConfigPayload payload;
};

// Reads the file at `path`. Errors name the file and the entry at fault.
Result<EdgeConfig> LoadEdgeConfig(const std::string& path);
// The same from text (`name` is used in errors).
Result<EdgeConfig> ParseEdgeConfig(const std::string& text, const std::string& name);

}  // namespace vumo::devedge
