/*
 * Picks the usage checker for a CLI target and runs it. A check goes from the profile to a
 * checker, chosen by target name or by the command's base name, and then into that checker's own
 * Check. The factories fill in a default program name when the command is empty.
 */
#include "apps/node/internal/adapters/cli/status/status.h"

#include "packages/base/text.h"

namespace vumo::adapters::cli::status {
namespace {

// The last element of a slash-separated path ("/usr/bin/codex" gives "codex").
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  // "/" is returned whole, since cutting after its slash would leave nothing. The result is a view
  // into `path`, so the string behind it must outlive it.
  return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

std::string orDefault(std::string command, const char* fallback) {
  return command.empty() ? std::string(fallback) : std::move(command);
}

}  // namespace

std::unique_ptr<CodexChecker> NewCodexChecker(std::string command) {
  return std::make_unique<CodexChecker>(orDefault(std::move(command), "codex"));
}
std::unique_ptr<ClaudeChecker> NewClaudeChecker(std::string command) {
  return std::make_unique<ClaudeChecker>(orDefault(std::move(command), "claude"));
}
std::unique_ptr<AntigravityChecker> NewAntigravityChecker(std::string command) {
  return std::make_unique<AntigravityChecker>(orDefault(std::move(command), "agy"));
}

Result<std::unique_ptr<Checker>> NewChecker(std::string_view target,
                                            const config::CLIProfileConf& profile) {
  const std::string_view base = baseName(profile.Command);
  // Either test is enough, so order decides a conflict: target "claude" with command "/opt/codex"
  // gets the Codex checker.
  if (target == "codex" || base == "codex") return {NewCodexChecker(profile.Command)};
  if (target == "claude" || target == "claude-tui" || base == "claude") {
    return {NewClaudeChecker(profile.Command)};
  }
  if (target == "antigravity" || base == "agy" || base == "antigravity") {
    return {NewAntigravityChecker(profile.Command)};
  }
  return Errorf("status check not supported for target {} (command {})", Quote(target),
                Quote(profile.Command));
}

Result<UsageStatus> CheckUsage(const Context& ctx, std::string_view target,
                               const config::CLIProfileConf& profile) {
  Result<std::unique_ptr<Checker>> checker = NewChecker(target, profile);
  // With no matching checker the error goes back before any tool is started.
  if (!checker.ok()) return checker.error();
  return (*checker)->Check(ctx);
}

}  // namespace vumo::adapters::cli::status
