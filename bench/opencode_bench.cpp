// Per-delta cost of an OpenCode run through the server-sent-events path (HTTP stream over
// loopback, line scanning, envelope decoding, session filtering, the event) against the
// one-shot JSON-lines path (claude-json emitter) on the same 10,000 text pieces. Paired
// rounds: each round runs one OpenCode run and one JSON-lines pass back to back and takes
// the process's CPU time of each (the stream reader and the test server are threads of
// this process, so their work counts), so that load on the machine falls on both alike.
// The counter "sse_over_jsonlines" is the median over the rounds of the two times' ratio,
// the figure to compare. The test server answers with one pre-built write so that little
// of its own work is counted. VUMO_BENCH_ROUNDS sets the number of rounds (default 21).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "apps/node/internal/adapters/cli/emitters.h"
#include "apps/node/internal/adapters/cli/opencode_sse.h"
#include "apps/node/internal/adapters/cli/opencode_test_server.h"
#include "bench/jsonlines_drive.h"

namespace vumo::adapters::cli {
namespace {

constexpr int kDeltas = 10000;
const char* kWords[] = {"The ", "function ", "returns ", "early ", "when ", "the ", "input "};

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int rounds() {
  const char* v = std::getenv("VUMO_BENCH_ROUNDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 21;
}

std::string sseStream() {
  std::string stream;
  for (int i = 0; i < kDeltas; ++i) {
    stream +=
        std::string(
            R"(data: {"type":"message.part.delta","properties":{"sessionID":"ses_1","messageID":"msg_1","partID":"prt_1","field":"text","delta":")") +
        kWords[i % 7] + "\"}}\n\n";
  }
  stream += R"(data: {"type":"session.idle","properties":{"sessionID":"ses_1"}})";
  return stream;
}

std::string jsonLines() {
  std::string input;
  for (int i = 0; i < kDeltas; ++i) {
    input +=
        std::string(
            R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")") +
        kWords[i % 7] + "\"}}}\n";
  }
  return input;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_OpencodeSSEOverJSONLinesPaired(benchmark::State& state) {
  fakeOpencode srv;
  srv.scripts = {{sseStream()}};
  const std::string lines = jsonLines();
  opencodeExecutor ex(nullptr);
  CLIProfileConf profile{.Args = std::vector<std::string>{"--attach", srv.url()},
                         .Mode = "opencode-sse"};
  runtime::ExecutionSpec spec{.run_id = "r", .target = "oc", .session_id = "s"};
  nullSink sink;
  std::vector<double> ratios, sse, jl;
  for (auto _ : state) {
    for (int i = 0, n = rounds(); i < n; ++i) {
      double t0 = cpuSeconds();
      if (Error err = ex.Execute(Context::Background(), spec, profile, sink)) {
        state.SkipWithError(err.message().c_str());
        return;
      }
      double t1 = cpuSeconds();
      driveClaudeLines(lines, sink);
      double t2 = cpuSeconds();
      sse.push_back(t1 - t0);
      jl.push_back(t2 - t1);
      ratios.push_back((t1 - t0) / (t2 - t1));
    }
  }
  state.counters["sse_over_jsonlines"] = median(ratios);
  state.counters["lowest"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["highest"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["sse_cpu_ms"] = median(sse) * 1e3;
  state.counters["jsonlines_cpu_ms"] = median(jl) * 1e3;
}
BENCHMARK(BM_OpencodeSSEOverJSONLinesPaired)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vumo::adapters::cli

BENCHMARK_MAIN();
