// Per-delta cost of an OpenCode run through the server-sent-events path (HTTP stream over
// loopback, line scanning, envelope decoding, session filtering, the event) against the
// one-shot JSON-lines path (claude-json emitter) on the same 10,000 text pieces. Both
// measure the whole process's CPU time; the test server answers with one pre-built write
// so that little of its own work is counted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "apps/node/internal/adapters/cli/emitters.h"
#include "apps/node/internal/adapters/cli/opencode_sse.h"
#include "apps/node/internal/adapters/cli/opencode_test_server.h"
#include "bench/jsonlines_drive.h"

namespace vumo::adapters::cli {
namespace {

constexpr int kDeltas = 10000;
const char* kWords[] = {"The ", "function ", "returns ", "early ", "when ", "the ", "input "};

void BM_OpencodeSSEDeltas(benchmark::State& state) {
  std::string stream;
  for (int i = 0; i < kDeltas; ++i) {
    stream +=
        std::string(
            R"(data: {"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"prt_1","field":"text","delta":")") +
        kWords[i % 7] + "\"}}\n\n";
  }
  stream += R"(data: {"type":"session.idle","properties":{"sessionID":"ses_1"}})";
  fakeOpencode srv;
  srv.scripts = {{stream}};
  opencodeExecutor ex(nullptr);
  CLIProfileConf profile{.Args = std::vector<std::string>{"--attach", srv.url()},
                         .Mode = "opencode-sse"};
  runtime::ExecutionSpec spec{.run_id = "r", .target = "oc", .session_id = "s"};
  nullSink sink;
  for (auto _ : state) {
    if (Error err = ex.Execute(Context::Background(), spec, profile, sink)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

void BM_JSONLinesDeltas(benchmark::State& state) {
  std::string input;
  for (int i = 0; i < kDeltas; ++i) {
    input +=
        std::string(
            R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")") +
        kWords[i % 7] + "\"}}}\n";
  }
  nullSink sink;
  for (auto _ : state) {
    driveClaudeLines(input, sink);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

BENCHMARK(BM_OpencodeSSEDeltas)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSONLinesDeltas)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vumo::adapters::cli

BENCHMARK_MAIN();
