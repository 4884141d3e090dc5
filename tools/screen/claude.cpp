// The claude command: the answer text the node's Claude output filter extracts from a
// recorded Claude Code session, fed in chunks of 4096 bytes as a terminal session reads it.
#include <CLI/CLI.hpp>
#include <ostream>
#include <string_view>

#include "apps/node/internal/adapters/cli/persistent_output_filter.h"
#include "tools/screen/commands.h"

namespace vumo::tools::screen {

void AddClaudeCommand(CLI::App& app, Streams& io, int& status) {
  CLI::App* cmd =
      app.add_subcommand("claude", "print the answer text the Claude output filter extracts");
  auto prompt = std::make_shared<std::string>();
  cmd->add_option("--prompt", *prompt, "the run's prompt, as typed into the session");
  AddFileCommand(cmd, io, status, [prompt](const std::string& raw) {
    auto filter = adapters::cli::newClaudeTUIOutputFilter(*prompt, "");
    std::string answer;
    for (size_t i = 0; i < raw.size(); i += 4096) {
      answer += filter->Filter(std::string_view(raw).substr(i, 4096));
    }
    answer += filter->Flush();
    return answer.empty() ? answer : answer + "\n";
  });
}

}  // namespace vumo::tools::screen
