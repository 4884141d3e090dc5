// The plain strategy's filter.
#include "apps/node/internal/adapters/cli/persistent_tool.h"

namespace vumo::adapters::cli {

// Builds each run's filter from the prompt, session target and stored profile alone; a strategy
// needing the child's screen overrides this.
std::unique_ptr<persistentOutputFilter> persistentTool::newFilter(std::string_view prompt,
                                                                  terminal::Session& /*child*/) {
  return newPersistentOutputFilter(key_.target, prompt, "", profile_);
}

}  // namespace vumo::adapters::cli
