// JSON-lines throughput: lines per second through driveJSONLines with the claude-json
// emitter (scanning, trimming, decoding, the event, word counts, a sink that keeps nothing)
// against nlohmann's bare parse of the same lines, and with the tool's usage read from them
// too. The lines are a realistic mix of a Claude Code stream: mostly short text deltas, with
// system, tool and result lines.
#include <benchmark/benchmark.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/node/internal/adapters/cli/emitters.h"
#include "bench/jsonlines_drive.h"

namespace vumo::adapters::cli {
namespace {

std::vector<std::string> mixLines() {
  std::vector<std::string> lines;
  lines.push_back(
      R"({"type":"system","subtype":"init","cwd":"/home/dev/project","session_id":"5f0c7c3e-8a1b-4c2d-9e3f-0a1b2c3d4e5f","tools":["Bash","Read","Edit","Write","Grep"],"model":"claude-sonnet-4"})");
  const char* words[] = {"The ", "function ", "returns ", "early ",  "when ",
                         "the ", "input ",    "is ",      "empty, ", "so ",
                         "the ", "caller ",   "never ",   "sees ",   "a "};
  for (int i = 0; i < 200; ++i) {
    lines.push_back(
        std::string(
            R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")") +
        words[i % 15] + R"("}},"session_id":"5f0c7c3e-8a1b-4c2d-9e3f-0a1b2c3d4e5f"})");
    if (i % 40 == 39) {
      lines.push_back(
          R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","content":[{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"ls -la src/","description":"List the sources"}}]},"session_id":"5f0c7c3e"})");
      lines.push_back(
          R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":"total 48\ndrwxr-xr-x 2 dev dev 4096 main.cpp\n-rw-r--r-- 1 dev dev 1200 util.cpp","is_error":false}]}})");
    }
  }
  lines.push_back(
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":5120,"num_turns":3,"result":"The function returns early when the input is empty.","total_cost_usd":0.0123,"usage":{"input_tokens":1200,"output_tokens":340}})");
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

void BM_DriveJSONLinesClaude(benchmark::State& state) {
  auto lines = mixLines();
  std::string input = joined(lines);
  nullSink sink;
  for (auto _ : state) {
    driveClaudeLines(input, sink);
  }
  state.SetItemsProcessed(state.iterations() * lines.size());
}

// The same run with the tool's usage read from its lines, as every claude-json run does:
// the figure beside BM_DriveJSONLinesClaude is the reader's cost.
void BM_DriveJSONLinesClaudeWithToolUsage(benchmark::State& state) {
  auto lines = mixLines();
  std::string input = joined(lines);
  nullSink sink;
  for (auto _ : state) {
    auto usage = toolUsageReader::For("claude-json");
    driveClaudeLines(input, sink, usage.get());
    benchmark::DoNotOptimize(usage->Reported());
  }
  state.SetItemsProcessed(state.iterations() * lines.size());
}

void BM_NlohmannParseOnly(benchmark::State& state) {
  auto lines = mixLines();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto doc = nlohmann::json::parse(l, nullptr, false);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetItemsProcessed(state.iterations() * lines.size());
}

BENCHMARK(BM_DriveJSONLinesClaude);
BENCHMARK(BM_DriveJSONLinesClaudeWithToolUsage);
BENCHMARK(BM_NlohmannParseOnly);

}  // namespace
}  // namespace vumo::adapters::cli

BENCHMARK_MAIN();
