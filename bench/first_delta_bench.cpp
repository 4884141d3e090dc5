// First delta: the time from the edge sending a run of a tool that answers at once
// (/bin/echo through a raw one-shot profile) to that run's first delta arriving at the
// edge, through the real vumo-node binary on loopback, against the floor of the same tool
// spawned bare (posix_spawn to the first byte on a pipe). Paired rounds: each round times
// one bare spawn and one run back to back, so load on the machine falls on both alike.
// The counters are medians over the rounds; `over_bare_*_ms` is the node's part. Two
// nodes take part, one with the node's control groups off and one with them required
// (each run in a group of its own, made and removed around it): `on_over_off_ms` is what
// the group adds. Skips where the node cannot write a control-group tree.
//
//   first_delta_bench [--benchmark_...]      (VUMO_NODE_BIN overrides the node binary)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "packages/base/dynamic.h"
#include "tests/e2e/serving.h"
#include "tests/testedge/fake_edge.h"

extern char** environ;

namespace vumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRounds = 60;

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// /bin/echo spawned bare: from the call to its first byte on the pipe.
Duration bareSpawnFirstByte() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  char* argv[] = {const_cast<char*>("echo"), const_cast<char*>("hi"), nullptr};
  auto t0 = Clock::now();
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/echo", &fa, nullptr, argv, environ);
  ::close(fds[1]);
  char c;
  Duration took{};
  if (rc == 0 && ::read(fds[0], &c, 1) == 1) took = Clock::now() - t0;
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&fa);
  return took;
}

// The edge, the node binary it registered, and the first delta of the run in flight.
class Rig {
 public:
  bool start(bool contained, std::string& why) {
    char tmpl[] = "/tmp/vumo-first-delta-XXXXXX";
    if (!::mkdtemp(tmpl)) return (why = "mkdtemp"), false;
    dir_ = tmpl;
    testedge::Options opts;
    opts.reply = reply();
    opts.on_run_event = [this](size_t, const vumo::RunEvent& ev) {
      if (ev.type() != "delta") return;
      std::lock_guard lock(mu_);
      if (ev.run_id() == current_ && !firstAt_) {
        firstAt_ = Clock::now();
        arrived_.notify_all();
      }
    };
    auto edge = testedge::FakeEdge::Start(std::move(opts));
    if (!edge.ok()) return (why = edge.error().message()), false;
    edge_ = std::move(*edge);
    std::ofstream(dir_ / "node.yaml")
        << "transport:\n  edge_addr: \"" << edge_->Addr()
        << "\"\n  token: \"bench\"\nmetrics:\n  port: 0\n"
        << "cgroups:\n  mode: " << (contained ? "required" : "off") << "\n";
    const char* env = std::getenv("VUMO_NODE_BIN");
    std::string bin = env ? env : VUMO_NODE_BINARY;
    std::string log = (dir_ / "node.log").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    char* argv[] = {bin.data(), const_cast<char*>("serve"), const_cast<char*>("-c"),
                    const_cast<char*>("node.yaml"), nullptr};
    int rc = ::posix_spawn(&node_, bin.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return (why = "cannot start " + bin), false;
    if (!e2e::WaitServing(*edge_, 0, 30s)) return (why = "node not serving, see " + log), false;
    return true;
  }

  ~Rig() {
    if (node_ > 0) {
      ::kill(node_, SIGINT);
      ::waitpid(node_, nullptr, 0);
    }
    edge_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // One run: from sending it to its first delta; waits for the run's end before returning.
  std::optional<Duration> firstDelta(int round) {
    vumo::RunRequest req;
    req.set_run_id("fd-" + std::to_string(round));
    req.set_adapter("cli");
    req.set_target("echo");
    *req.mutable_input() = JsonToStruct({{"prompt", "hi"}});
    {
      std::lock_guard lock(mu_);
      current_ = req.run_id();
      firstAt_.reset();
    }
    auto t0 = Clock::now();
    if (edge_->SendRun(req)) return std::nullopt;
    std::optional<Duration> took;
    {
      std::unique_lock lock(mu_);
      if (arrived_.wait_for(lock, 10s, [&] { return firstAt_.has_value(); })) took = *firstAt_ - t0;
    }
    edge_->WaitForEventType(req.run_id(), "complete", 10s);
    return took;
  }

 private:
  vumo::RegisterResponse reply() const {
    vumo::RegisterResponse r = testedge::Options::DefaultReply();
    auto* a = r.mutable_config()->add_adapters();
    a->set_type("cli");
    a->set_enabled(true);
    vumo::CLIProfileConfig echo;
    echo.set_command("/bin/echo");
    echo.set_output_format("raw");
    (*a->mutable_cli()->mutable_profiles())["echo"] = echo;
    r.mutable_config()->mutable_runtime()->set_workspace_root((dir_ / "ws").string());
    return r;
  }

  fs::path dir_;
  std::unique_ptr<testedge::FakeEdge> edge_;
  pid_t node_ = -1;
  std::mutex mu_;
  std::string current_;
  std::optional<Clock::time_point> firstAt_;
  std::condition_variable arrived_;
};

void BM_FirstDeltaOverBareSpawn(benchmark::State& state) {
  // Two nodes side by side, one with its control groups off and one with them required;
  // each round times a bare spawn and one run on each, back to back.
  Rig off, on;
  std::string why;
  if (!off.start(false, why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  if (!on.start(true, why)) {
    state.SkipWithError(("control groups: " + why).c_str());
    return;
  }
  (void)off.firstDelta(-1);  // warm: the workspace folder and the history's first row
  (void)on.firstDelta(-1);
  std::vector<double> bare, runOff, runOn, overOff, overOn, onOverOff;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      double b = ms(bareSpawnFirstByte());
      // Which node goes first alternates, so neither always follows the bare spawn.
      std::optional<Duration> dOff, dOn;
      if (i % 2 == 0) {
        dOff = off.firstDelta(i);
        dOn = on.firstDelta(i);
      } else {
        dOn = on.firstDelta(i);
        dOff = off.firstDelta(i);
      }
      if (!dOff || !dOn) {
        state.SkipWithError("a run brought no delta");
        return;
      }
      bare.push_back(b);
      runOff.push_back(ms(*dOff));
      runOn.push_back(ms(*dOn));
      overOff.push_back(ms(*dOff) - b);
      overOn.push_back(ms(*dOn) - b);
      onOverOff.push_back(ms(*dOn) - ms(*dOff));
    }
  }
  state.counters["bare_ms"] = median(bare);
  state.counters["first_delta_off_ms"] = median(runOff);
  state.counters["first_delta_on_ms"] = median(runOn);
  state.counters["over_bare_off_ms"] = median(overOff);
  state.counters["over_bare_on_ms"] = median(overOn);
  // What the run's own control group adds to its first delta.
  state.counters["on_over_off_ms"] = median(onOverOff);
}
BENCHMARK(BM_FirstDeltaOverBareSpawn)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vumo

BENCHMARK_MAIN();
