// The codex-exec executor: `codex exec` runs that continue one conversation per session.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/node/internal/adapters/cli/resumable.h"

namespace vumo::adapters::cli {

// `codex exec`: the first run with `args` and the prompt, later runs with `resume_args`,
// the session id and the prompt. The id is the "session id:" line of the output, else the
// thread-started object's thread_id.
class codexExecutor final : public resumableExecutor {
 public:
  codexExecutor();

 protected:
  Error checkProfile(const std::string& target, const CLIProfileConf& profile) override;
  Error run(const Context& ctx, const runtime::ExecutionSpec& spec, const CLIProfileConf& profile,
            runtime::EventSink& sink, resumableSession& session) override;
};

// The arguments of a run: with an id, `resume_args`, the id and the prompt; without, `args`
// and the prompt.
std::vector<std::string> codexArgs(const CLIProfileConf& profile, const std::string& externalID,
                                   const std::string& prompt);

// The first "session id:" line's id; else the thread_id of the first thread-started object
// that decodes with a non-empty one; else empty.
std::string codexSessionIDFrom(std::string_view output);

}  // namespace vumo::adapters::cli
