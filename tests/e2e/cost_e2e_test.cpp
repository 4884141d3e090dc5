// What a run cost, end to end: a tool with a known load (about 1 CPU second and 100 MiB
// written) run by the real node for the development edge, with containment off and, where
// the host lets the node make control groups, on. The edge's terminal event, the history
// row and `vumo-node runs` all tell the same figures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/e2e/process.h"
#include "tests/e2e/scratch_test.h"

namespace vumo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;  // a sanitized node, a second of CPU and a slow machine
constexpr const char* kToken = "cost-e2e-token";
constexpr uint64_t kMiB = 1 << 20;

// The metadata of the edge's line for the run's complete event: key="value" pairs.
std::map<std::string, std::string> CompleteMetadata(const std::string& edgeOut,
                                                    const std::string& runID) {
  std::map<std::string, std::string> meta;
  std::smatch line;
  const std::regex complete("\\[run-event\\] run_id=" + runID +
                            " type=complete [^\\n]*metadata=\\{([^}]*)\\}");
  if (!std::regex_search(edgeOut, line, complete)) return meta;
  const std::string pairs = line[1];
  const std::regex pair("([a-z_]+)=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(pairs.begin(), pairs.end(), pair);
       it != std::sregex_iterator(); ++it) {
    meta[(*it)[1]] = (*it)[2];
  }
  return meta;
}

class CostE2ETest : public ScratchTest {
 protected:
  CostE2ETest() : ScratchTest("vumo-cost-e2e") {}
  void SetUp() override {
    ScratchTest::SetUp();
    if (HasFatalFailure()) return;
    std::ofstream(dir_ / "edge.yaml")
        << "adapters:\n  - type: cli\n    settings:\n      profiles:\n        load:\n"
        << "          command: " << VUMO_TEST_TOOLS << "/load-standin\n"
        << "          args: [\"1\", \"100\"]\n          output_format: claude-json\n"
        << "runtime:\n  workspace_root: " << (dir_ / "ws").string() << "\n";
  }

  // One run of the load through the development edge and a node with `cgroupsMode`; the
  // edge's output, or none when the node refused to start (its error in `refusal`).
  std::optional<std::string> RunLoad(const std::string& runID, const std::string& cgroupsMode,
                                     std::string* refusal) {
    const int edgePort = FreePort();
    Process& edge = start({VUMO_DEVEDGE_BINARY, "--port", std::to_string(edgePort), "--adapters",
                           "edge.yaml", "--token", kToken, "--run-id", runID, "--adapter", "cli",
                           "--target", "load", "--run-prompt", "known load"},
                          "edge-" + runID);
    EXPECT_TRUE(edge.WaitStdout("listening on", kWait)) << edge.Stderr();
    std::ofstream(dir_ / (runID + ".yaml"))
        << "transport:\n  edge_addr: \"127.0.0.1:" << edgePort << "\"\n  token: \"" << kToken
        << "\"\nmetrics:\n  port: 0\ncgroups:\n  mode: " << cgroupsMode << "\n";
    Process& node = start({VUMO_NODE_BINARY, "serve", "-c", runID + ".yaml"}, "node-" + runID);
    std::optional<int> edgeExit = edge.Wait(kWait);
    if (!edgeExit && !node.Running()) {
      *refusal = node.Stderr();
      return std::nullopt;
    }
    EXPECT_EQ(edgeExit, 0) << edge.Stdout() << node.Stderr();
    node.Signal(SIGINT);
    EXPECT_EQ(node.Wait(kWait), 0) << node.Stderr();
    return edge.Stdout();
  }

  // The figures of one run: in the edge's terminal event, the history row (through
  // `vumo-node runs`) and within reason for the known load.
  void ExpectKnownLoad(const std::string& runID, const std::string& edgeOut, bool fromGroup) {
    EXPECT_NE(edgeOut.find("[run-event] run_id=" + runID +
                           " type=complete message=\"cli execution complete\" usage=12/34"),
              std::string::npos)
        << edgeOut;
    auto meta = CompleteMetadata(edgeOut, runID);
    ASSERT_TRUE(meta.count("cpu_seconds")) << edgeOut;
    EXPECT_EQ(meta["usage_source"], "tool");
    EXPECT_EQ(meta["cost_usd"], "0.5");
    const double cpu = std::stod(meta["cpu_seconds"]);
    EXPECT_GE(cpu, 0.9) << edgeOut;
    EXPECT_LE(cpu, 6.0) << edgeOut;
    ASSERT_TRUE(meta.count("peak_memory_bytes")) << edgeOut;
    const uint64_t peak = std::stoull(meta["peak_memory_bytes"]);
    EXPECT_GE(peak, 100 * kMiB) << edgeOut;
    EXPECT_LE(peak, 1024 * kMiB) << edgeOut;
    // The count comes from a pids controller, which a group has only where the host offers
    // one to it; without a group it is never known.
    if (fromGroup && meta.count("processes")) {
      EXPECT_GE(std::stoi(meta["processes"]), 1);
    } else if (!fromGroup) {
      EXPECT_FALSE(meta.count("processes")) << edgeOut;
    }

    Process& runs = start({VUMO_NODE_BINARY, "runs", "--db", (dir_ / "ws/vumo.db").string(),
                           "--json", "--status", "completed"},
                          "runs-" + runID);
    ASSERT_EQ(runs.Wait(kWait), 0) << runs.Stderr();
    std::istringstream lines(runs.Stdout());
    std::optional<nlohmann::json> row;
    for (std::string line; std::getline(lines, line);) {
      auto j = nlohmann::json::parse(line);
      if (j["run_id"] == runID) row = j;
    }
    ASSERT_TRUE(row.has_value()) << runs.Stdout();
    EXPECT_EQ((*row)["input_tokens"], 12);
    EXPECT_EQ((*row)["output_tokens"], 34);
    EXPECT_EQ((*row)["cost_usd"], 0.5);
    EXPECT_EQ((*row)["usage_source"], "tool");
    EXPECT_EQ((*row)["peak_memory_bytes"], peak);
    EXPECT_NEAR((*row)["cpu_seconds"].get<double>(), cpu, 1e-6);
  }
};

TEST_F(CostE2ETest, KnownLoadWithoutContainment) {
  std::string refusal;
  auto out = RunLoad("cost-off", "off", &refusal);
  ASSERT_TRUE(out.has_value()) << refusal;
  ExpectKnownLoad("cost-off", *out, /*fromGroup=*/false);
}

TEST_F(CostE2ETest, KnownLoadInTheRunsControlGroup) {
  std::string refusal;
  auto out = RunLoad("cost-on", "required", &refusal);
  if (!out) GTEST_SKIP() << "no writable control-group tree here: " << refusal;
  ExpectKnownLoad("cost-on", *out, /*fromGroup=*/true);
}

}  // namespace
}  // namespace vumo::e2e
