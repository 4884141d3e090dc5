// The antigravity-print executor: Antigravity print-mode runs that continue one
// conversation per session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/adapters/cli/resumable.h"

namespace vumo::adapters::cli {

// Antigravity's print mode: every run writes a log file of its own; the conversation id
// is the last match of the last conversation pattern in the log followed by the output.
class antigravityExecutor final : public resumableExecutor {
 public:
  antigravityExecutor();

 protected:
  Error checkProfile(const std::string& target, const CLIProfileConf& profile) override;
  Error run(const Context& ctx, const runtime::ExecutionSpec& spec, const CLIProfileConf& profile,
            runtime::EventSink& sink, resumableSession& session) override;
};

// "--log-file" and its path; then, with a conversation id, `resume_args` without the
// print flags, the id and "--print"; without one, `args`; and last the prompt.
std::vector<std::string> antigravityArgs(const CLIProfileConf& profile, const std::string& logPath,
                                         const std::string& conversationID,
                                         const std::string& prompt);

// The last match of the last conversation pattern that matches at all; else empty.
std::string antigravityConversationIDFrom(std::string_view text);

}  // namespace vumo::adapters::cli
