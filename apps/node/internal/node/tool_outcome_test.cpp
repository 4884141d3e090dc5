// A run of an agent tool ends with one outcome, told alike to the edge and to the run
// history: the real node, the real CLI adapter and a tool that prints JSON lines.
#include <gtest/gtest.h>

#include "apps/node/internal/adapters/cli/cli.h"
#include "apps/node/internal/node/node_test_support.h"

namespace vumo::node::testing {
namespace {

// A tool for each JSON-lines format: it prints its prompt (the lines a case gives) and
// exits 0, as a tool does that reports its failure only in its lines.
std::shared_ptr<adapters::cli::CLI> LineTools() {
  config::CLIProfiles profiles;
  for (const char* format :
       {"stream-json", "claude-json", "codex-json", "opencode-json", "cline-json"}) {
    profiles[format] = config::CLIProfileConf{
        .Command = "/bin/sh",
        .Args = std::vector<std::string>{"-c", "printf '%s\\n' \"$1\"", "tool"},
        .OutputFormat = format};
  }
  return std::make_shared<adapters::cli::CLI>(profiles, nullptr);
}

TEST(ToolOutcomeTest, TheToolsLastWordIsTheRowsAndTheEdgesOutcome) {
  edgeNode env({.adapters = {{"cli", "cli", LineTools()}}});
  const struct {
    const char* format;
    std::string lines;
    std::string status;  // of the row
    std::string error;   // of the row, and of the one "error" event
  } cases[] = {
      {"claude-json", R"({"type":"result","is_error":true,"result":"API Error: 400 refused"})",
       "failed", "API Error: 400 refused"},
      {"stream-json", R"({"type":"result","status":"error","error":{"message":"quota"}})", "failed",
       "quota"},
      {"codex-json",
       R"({"type":"error","message":"refused"})"
       "\n"
       R"({"type":"turn.failed","error":{"message":"turn refused"}})",
       "failed", "turn refused"},
      {"opencode-json", R"({"type":"error","error":{"name":"APIError","data":{"message":"bad"}}})",
       "failed", "bad"},
      {"cline-json", R"({"type":"run_result","finishReason":"error","text":"no route"})", "failed",
       "no route"},
      // Recovered: a retry notice, then the answer and a verdict of success.
      {"codex-json",
       R"({"type":"error","message":"Reconnecting... 1/5"})"
       "\n"
       R"({"type":"item.completed","item":{"type":"agent_message","text":"fine"}})"
       "\n"
       R"({"type":"turn.completed"})",
       "completed", ""},
      {"cline-json",
       R"({"type":"ask","ask":"api_req_failed","text":"retrying"})"
       "\n"
       R"({"type":"say","say":"text","text":"fine"})",
       "completed", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "tool-" + std::to_string(n++);
    SCOPED_TRACE(id + " " + c.format);
    vumo::RunRequest req = RunMessage(id, "cli", c.lines);
    req.set_target(c.format);
    ASSERT_TRUE(env.edge->SendRun(req).ok());
    auto row = env.WaitForOutcome(id);
    ASSERT_TRUE(row && row->CompletedAt);
    EXPECT_EQ(row->Status, c.status);
    EXPECT_EQ(row->Error, c.error);
    const std::string terminal = c.status == "completed" ? "complete" : "error";
    ASSERT_TRUE(env.edge->WaitForEventType(id, terminal, kWait));
    std::vector<vumo::RunEvent> ends;
    for (const auto& ev : env.edge->Events(id)) {
      if (ev.type() == "complete" || ev.type() == "error" || ev.type() == "cancelled") {
        ends.push_back(ev);
      }
    }
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].error(), c.error);
  }
}

}  // namespace
}  // namespace vumo::node::testing
