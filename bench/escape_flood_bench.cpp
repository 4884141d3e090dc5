// What a terminal tool that opens a control sequence and never ends it costs the node,
// against the same number of bytes of plain text: ESC "[" and 3 MiB of parameters, fed in
// 4096-byte chunks as a terminal session delivers them, through the incremental screen
// alone and through the Claude terminal output filter that holds it. Each round runs the
// flood and the plain text back to back; the counter "flood_over_plain" is the ratio of
// their CPU time summed over the rounds, the figure to compare.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "apps/node/internal/adapters/cli/persistent_output_filter.h"
#include "apps/node/internal/terminal/screen.h"

namespace vumo::adapters::cli {
namespace {

constexpr size_t kChunk = 4096;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string flood(size_t bytes) {
  std::string s = "\x1b[";
  while (s.size() < bytes) s += "12;";
  return s;
}

std::string plain(size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += "a line of plain text that the tool prints at start-up\r\n";
  return s;
}

// The CPU seconds of feeding `stream` in chunks to a fresh consumer.
template <bool viaFilter>
double feed(const std::string& stream) {
  double start = cpuSeconds();
  size_t out = 0;
  if constexpr (viaFilter) {
    auto f = newClaudeTUIOutputFilter("hello", "");
    for (size_t i = 0; i < stream.size(); i += kChunk) {
      out += f->Filter(std::string_view(stream).substr(i, kChunk)).size();
    }
    out += f->Flush().size();
  } else {
    terminal::VirtualScreen screen(80, 240);
    for (size_t i = 0; i < stream.size(); i += kChunk) {
      screen.Write(std::string_view(stream).substr(i, kChunk));
    }
    out += screen.Render().size();
  }
  benchmark::DoNotOptimize(out);
  return cpuSeconds() - start;
}

template <bool viaFilter>
void BM_EscapeFlood(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  const std::string endless = flood(bytes);
  const std::string text = plain(bytes);
  double floodCpu = 0;
  double plainCpu = 0;
  for (auto _ : state) {
    floodCpu += feed<viaFilter>(endless);
    plainCpu += feed<viaFilter>(text);
  }
  state.counters["flood_over_plain"] = floodCpu / plainCpu;
  state.counters["flood_cpu_ms"] = floodCpu * 1000 / static_cast<double>(state.iterations());
  state.counters["plain_cpu_ms"] = plainCpu * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EscapeFlood<false>)
    ->Name("EscapeFlood/Screen")
    ->Arg(3 << 20)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EscapeFlood<true>)
    ->Name("EscapeFlood/ClaudeFilter")
    ->Arg(3 << 20)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vumo::adapters::cli

BENCHMARK_MAIN();
