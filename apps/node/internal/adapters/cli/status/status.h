// Usage checkers: read an agent tool's usage limits by driving its own status screen.
//
// A check starts a fresh instance of the tool on a pseudo-terminal (never a persistent
// session of the CLI adapter), waits for its interactive screen, types its status or
// usage command, collects what it prints, quits it and parses the output
// (ParseStatusOutput). There is one scripted checker per tool: Codex, Claude Code and
// Antigravity. A checker holds only the program to run; each Check owns its process,
// terminal and reader from start to return, so checks may run concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "apps/node/internal/adapters/cli/status/parser.h"
#include "packages/base/context.h"
#include "packages/base/result.h"
#include "packages/config/adapter_conf.h"

namespace vumo::adapters::cli::status {

class Checker {
 public:
  virtual ~Checker() = default;
  // Runs one check. The tool is killed when `ctx` ends, and the check stops at its next
  // wait with the step's error around the context's.
  virtual Result<UsageStatus> Check(const Context& ctx) = 0;
  // The program the checker runs.
  virtual const std::string& Command() const = 0;
};

// Codex ("--no-alt-screen", "/status"; the "5h limit" and "Weekly limit" lines).
class CodexChecker : public Checker {
 public:
  explicit CodexChecker(std::string command) : command_(std::move(command)) {}
  Result<UsageStatus> Check(const Context& ctx) override;
  const std::string& Command() const override { return command_; }

 private:
  std::string command_;
};

// Claude Code ("/status"; its usage panel or its status panel).
class ClaudeChecker : public Checker {
 public:
  explicit ClaudeChecker(std::string command) : command_(std::move(command)) {}
  Result<UsageStatus> Check(const Context& ctx) override;
  const std::string& Command() const override { return command_; }

 private:
  std::string command_;
};

// Antigravity ("--dangerously-skip-permissions", "/usage" then "/model").
class AntigravityChecker : public Checker {
 public:
  explicit AntigravityChecker(std::string command) : command_(std::move(command)) {}
  Result<UsageStatus> Check(const Context& ctx) override;
  const std::string& Command() const override { return command_; }

 private:
  std::string command_;
};

// Each runs the tool's usual program name ("codex", "claude", "agy") for an empty command.
std::unique_ptr<CodexChecker> NewCodexChecker(std::string command);
std::unique_ptr<ClaudeChecker> NewClaudeChecker(std::string command);
std::unique_ptr<AntigravityChecker> NewAntigravityChecker(std::string command);

// The checker for a CLI target, chosen by the target's name or the base name of the
// profile's command (exact, case-sensitive; Codex first, then Claude Code, then
// Antigravity). Only the profile's command is used. Fails with "status check not
// supported for target %q (command %q)".
Result<std::unique_ptr<Checker>> NewChecker(std::string_view target,
                                            const config::CLIProfileConf& profile);

// NewChecker, then its Check.
Result<UsageStatus> CheckUsage(const Context& ctx, std::string_view target,
                               const config::CLIProfileConf& profile);

}  // namespace vumo::adapters::cli::status
