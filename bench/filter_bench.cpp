// The Claude terminal output filter on a long answer, fed in 4096-byte chunks as a terminal
// session delivers it: rendering and cleaning the last 256 KiB again for every chunk
// against keeping both views up to date chunk by chunk. The counter "cpu_ms_per_answer_MiB"
// is the figure to compare (same run, same stream).
//
// UnendedAnswer: the same answer without line ends against with them (within 3x).
//
// FirstDelta: the time from a prompt's Enter to its first delta, for a stand-in of Claude
// Code's interface that answers at once, on a real pseudo-terminal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>

#include "apps/node/internal/adapters/cli/persistent_output_filter.h"
#include "apps/node/internal/terminal/session.h"

namespace vumo::adapters::cli {
namespace {

// A Claude-like stream: the typed prompt echoed, the echo line, a spinner, then the answer
// line by line with a window title now and then, and the closing status and input line.
std::string claudeStream(const std::string& prompt, size_t answerBytes, size_t* answerSize) {
  std::string s;
  for (char c : prompt) s += std::string("\x1b[2C\x1b[3A") + c + "\x1b[7m \x1b[27m\r\r\n\r\n";
  s += "\x1b[4A\x1b[48;5;237m❯ \x1b[38;5;231m" + prompt + "\x1b[39m\x1b[1B\x1b[49m\x1b[K\r\n";
  s += "✽ Working… (esc to interrupt)\x1b[K\r\n";
  *answerSize = 0;
  for (int i = 1; *answerSize < answerBytes; i++) {
    std::string line = "Line " + std::to_string(i) + " of a long answer about the node's filter";
    *answerSize += line.size() + 1;
    s += (i == 1 ? "⏺ " : "  ") + line + "\r\r\n";
    if (i % 50 == 0) s += "\x1b]0;◐ Claude Code\x07";
  }
  s += "\r\n✻ Baked for 3s\r\n──────────\r\n❯ \r\n";
  return s;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <bool incremental>
void BM_ClaudeFilterLongAnswer(benchmark::State& state) {
  size_t answer = 0;
  const std::string prompt = "write a long answer";
  const std::string stream = claudeStream(prompt, static_cast<size_t>(state.range(0)), &answer);
  double cpu = 0;
  for (auto _ : state) {
    double start = cpuSeconds();
    auto f =
        incremental ? newClaudeTUIOutputFilter(prompt, "") : newClaudeTUIRerenderFilter(prompt, "");
    size_t out = 0;
    for (size_t i = 0; i < stream.size(); i += 4096) {
      out += f->Filter(std::string_view(stream).substr(i, 4096)).size();
    }
    out += f->Flush().size();
    benchmark::DoNotOptimize(out);
    cpu += cpuSeconds() - start;
  }
  double mib = static_cast<double>(answer) / (1 << 20);
  state.counters["cpu_ms_per_answer_MiB"] =
      cpu * 1000 / static_cast<double>(state.iterations()) / mib;
  state.SetBytesProcessed(static_cast<int64_t>(answer) * state.iterations());
}
BENCHMARK(BM_ClaudeFilterLongAnswer<false>)
    ->Name("ClaudeFilter/FullRender")
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaudeFilterLongAnswer<true>)
    ->Name("ClaudeFilter/Incremental")
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

// The CPU seconds of one incremental filter over `stream` in 4096-byte chunks.
double filterCpu(const std::string& prompt, const std::string& stream) {
  double start = cpuSeconds();
  auto f = newClaudeTUIOutputFilter(prompt, "");
  size_t out = 0;
  for (size_t i = 0; i < stream.size(); i += 4096) {
    out += f->Filter(std::string_view(stream).substr(i, 4096)).size();
  }
  out += f->Flush().size();
  benchmark::DoNotOptimize(out);
  return cpuSeconds() - start;
}

// An answer without line ends against the same answer with them: the Claude-like stream
// above, and the same bytes with each line end of the answer turned into two spaces. Each
// round filters both, back to back; "unended_over_ended" is the ratio of their CPU time
// summed over the rounds, the figure to compare.
void BM_ClaudeFilterUnendedAnswer(benchmark::State& state) {
  size_t answer = 0;
  const std::string prompt = "write a long answer";
  const std::string ended = claudeStream(prompt, static_cast<size_t>(state.range(0)), &answer);
  const size_t first = ended.find("⏺ ");    // the answer's marker
  const size_t last = ended.rfind("\r\n✻ ");  // the status line after it
  std::string unended = ended;
  for (size_t at = unended.find("\r\r\n", first); at != std::string::npos && at < last;
       at = unended.find("\r\r\n", at)) {
    unended.replace(at, 3, "   ");
  }
  double endedCpu = 0;
  double unendedCpu = 0;
  for (auto _ : state) {
    endedCpu += filterCpu(prompt, ended);
    unendedCpu += filterCpu(prompt, unended);
  }
  state.counters["unended_over_ended"] = unendedCpu / endedCpu;
  state.counters["ended_cpu_ms"] = endedCpu * 1000 / static_cast<double>(state.iterations());
  state.counters["unended_cpu_ms"] = unendedCpu * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClaudeFilterUnendedAnswer)
    ->Name("ClaudeFilter/UnendedAnswer")
    ->Arg(3 << 20)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_FirstDelta(benchmark::State& state) {
  auto started = terminal::StartSession(
      Context::Background(), {.Command = std::string(VUMO_TEST_TOOLS) + "/claude-standin"});
  if (!started.ok()) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  auto& session = **started;
  terminal::Output chunk;
  // Wait for the input line, then swallow what is left of the start-up output.
  while (session.Output().Pop(chunk, {}, std::chrono::seconds(5)) == QueueStatus::kOk) {
    if (chunk.Text.find("❯") != std::string::npos) break;
  }
  while (session.Output().Pop(chunk, {}, std::chrono::milliseconds(200)) == QueueStatus::kOk) {
  }
  int n = 0;
  for (auto _ : state) {
    std::string prompt = "question " + std::to_string(n++);
    auto f = newClaudeTUIOutputFilter(prompt, "");
    state.PauseTiming();
    (void)session.WritePrompt(Context::Background(), prompt);  // returns once Enter is sent
    state.ResumeTiming();
    while (session.Output().Pop(chunk, {}, std::chrono::seconds(5)) == QueueStatus::kOk) {
      if (!f->Filter(chunk.Text).empty()) break;
    }
    state.PauseTiming();
    while (session.Output().Pop(chunk, {}, std::chrono::milliseconds(100)) == QueueStatus::kOk) {
    }
    state.ResumeTiming();
  }
  (void)session.Close();
}
BENCHMARK(BM_FirstDelta)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vumo::adapters::cli

BENCHMARK_MAIN();
