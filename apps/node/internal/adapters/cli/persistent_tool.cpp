// Which strategy a persistent session gets, and the plain strategy's filter.
#include "apps/node/internal/adapters/cli/persistent_tool.h"

#include "apps/node/internal/adapters/cli/claude_session.h"

namespace vumo::adapters::cli {

std::unique_ptr<persistentOutputFilter> persistentTool::newFilter(std::string_view prompt,
                                                                  terminal::Session& /*child*/) {
  return newPersistentOutputFilter(key_.target, prompt, "", profile_);
}

std::unique_ptr<persistentTool> newPersistentTool(const sessionKey& key,
                                                  const config::CLIProfileConf& profile,
                                                  observability::LoggerPtr logger) {
  if (!profile.Terminal) return std::make_unique<persistentTool>(key, profile);
  if (isClaudeTerminalProfile(key.target, profile)) {
    return newClaudeSessionTool(key, profile, std::move(logger));
  }
  return newClaudeStartupTool(key, profile, std::move(logger));
}

}  // namespace vumo::adapters::cli
