// Per-delta cost of an OpenCode run through the server-sent-events path (HTTP stream over
// loopback, line scanning, envelope decoding, session filtering, the event) against the
// one-shot JSON-lines path (claude-json emitter) on the same 10,000 text pieces. Paired
// rounds: each round runs one OpenCode run and one JSON-lines pass back to back and takes
// the process's CPU time of each, so that load on the machine falls on both alike. The
// stream reader is a thread of this process, so its work counts. The stand-in server
// runs in a child process with the argument "server_apart:1", so that the time taken is
// the node's alone, and in this process with 0, where its own work (copying and writing
// the answer, its HTTP library) counts against the SSE path too.
// The counter "sse_over_jsonlines" is the median over the rounds of the two times' ratio,
// the figure to compare. VUMO_BENCH_ROUNDS sets the number of rounds (default 21).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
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

// The stand-in OpenCode server, answering every prompt with `script`, in a child process
// of its own.
class serverApart {
 public:
  explicit serverApart(const std::string& script) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a benchmark that died
      ::close(fds[0]);
      fakeOpencode srv;
      srv.scripts = {{script}};
      const std::string url = srv.url() + "\n";
      (void)!::write(fds[1], url.data(), url.size());
      ::close(fds[1]);
      for (;;) ::pause();  // until the parent's SIGKILL
    }
    ::close(fds[1]);
    char buf[128];
    ssize_t n = 0;
    for (ssize_t got; pid_ > 0 && (got = ::read(fds[0], buf + n, sizeof buf - 1 - n)) > 0;)
      n += got;
    ::close(fds[0]);
    url_.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (!url_.empty() && url_.back() == '\n') url_.pop_back();
  }
  ~serverApart() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Empty when the child could not be started.
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

void BM_OpencodeSSEOverJSONLinesPaired(benchmark::State& state) {
  const std::string stream = sseStream();
  std::unique_ptr<serverApart> apart;
  std::unique_ptr<fakeOpencode> here;
  std::string url;
  if (state.range(0) != 0) {
    apart = std::make_unique<serverApart>(stream);
    url = apart->url();
  } else {
    here = std::make_unique<fakeOpencode>();
    here->scripts = {{stream}};
    url = here->url();
  }
  if (url.empty()) {
    state.SkipWithError("the stand-in server did not start");
    return;
  }
  const std::string lines = jsonLines();
  opencodeExecutor ex(nullptr);
  CLIProfileConf profile{.Args = std::vector<std::string>{"--attach", url}, .Mode = "opencode-sse"};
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
BENCHMARK(BM_OpencodeSSEOverJSONLinesPaired)
    ->ArgName("server_apart")
    ->Arg(1)  // first: the child is forked while this process runs no other thread
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace vumo::adapters::cli

BENCHMARK_MAIN();
