#include "apps/node/internal/adapters/cli/status/placement.h"

#include <gtest/gtest.h>

namespace vumo::adapters::cli::status {
namespace {

using Args = std::vector<std::string>;

// Codex's terminal interface keeps its app-server in the process; its subcommands, which
// never use that server, are left alone.
TEST(PlacementTest, CodexInterfaceRunsWithoutTheSharedDaemon) {
  struct Case {
    std::string program;
    Args args, want;
  } cases[] = {
      {"/opt/bin/codex", {}, {"--no-daemon"}},
      {"codex", {"--no-alt-screen"}, {"--no-daemon", "--no-alt-screen"}},
      {"codex", {"resume", "--last"}, {"resume", "--no-daemon", "--last"}},
      {"codex", {"exec", "--json"}, {"exec", "--json"}},
      {"codex", {"app-server"}, {"app-server"}},
      {"codex", {"-m", "x", "--no-daemon"}, {"-m", "x", "--no-daemon"}},
      {"/usr/bin/claude", {"--model", "m"}, {"--model", "m"}},
  };
  for (const auto& c : cases) {
    ProcessSpec spec{.program = c.program, .args = c.args};
    placeProcess(spec, "p");
    EXPECT_EQ(spec.args, c.want) << c.program;
    EXPECT_TRUE(spec.env.empty());
  }
}

// Each Cline run gets a hub port of its own unless its profile names one.
TEST(PlacementTest, ClineRunsGetAHubPortOfTheirOwn) {
  auto port = [](const ProcessSpec& s) {
    for (const auto& e : s.env) {
      if (e.starts_with("CLINE_HUB_PORT=")) return std::stoi(e.substr(15));
    }
    return -1;
  };
  ProcessSpec a{.program = "/x/cline", .env = {"HOME=/h"}};
  ProcessSpec b{.program = "cline"};
  placeProcess(a, "p");
  placeProcess(b, "p");
  EXPECT_EQ(a.env.front(), "HOME=/h");
  EXPECT_GT(port(a), 0);
  EXPECT_GT(port(b), 0);
  EXPECT_NE(port(a), port(b));

  ProcessSpec own{.program = "cline", .env = {"CLINE_HUB_PORT=4000"}};
  placeProcess(own, "p");
  EXPECT_EQ(own.env, std::vector<std::string>{"CLINE_HUB_PORT=4000"});
}

}  // namespace
}  // namespace vumo::adapters::cli::status
