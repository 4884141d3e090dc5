// The run dispatcher's own cost.
//
// Admission: OnRunRequest up to the adapter's Execute and back, for an adapter that
// returns at once (run history on a temporary directory, no console), against a bare
// Execute call of the same adapter. The history's disk flushes dominate on a real disk, so
// the run is measured there and again with the history on /dev/shm. The difference is the per-run
// overhead: conversion, routing, capabilities, both permits, the history row and its completion,
// the run's context, handle and sink.
//
// Load: 500 foreground runs arriving at once on the mock adapter with no node-wide limit,
// each on a task of its own as the edge session gives them. With one mock instance its
// own limit of 16 admits some and the rest are rejected; with 32 instance keys all 500
// execute at once. Every run must end "completed" or "rejected" (none lost). Reports the
// peak resident memory of the process and the wall time per run. The benchmarks run in
// the order declared, so the peak of the single-instance case is not inflated by the
// other.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/node/internal/adapters/mock/mock.h"
#include "apps/node/internal/adapters/registry.h"
#include "apps/node/internal/node/node.h"
#include "apps/node/internal/router/router.h"
#include "packages/base/dynamic.h"

namespace vumo {
namespace {

// A run history in a fresh temporary folder, removed afterwards: on the temporary
// directory's disk, or with `inMemory` on /dev/shm, which leaves out the disk's flush time
// and shows the node's own cost.
class tempStore {
 public:
  explicit tempStore(bool inMemory = false) {
    const std::filesystem::path base = inMemory && std::filesystem::exists("/dev/shm")
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "node_bench.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) abort();
    dir_ = tmpl;
    auto st = store::Store::New("file:" + (dir_ / "vumo.db").string() + "?cache=shared&mode=rwc",
                                observability::NopLogger());
    if (!st.ok()) abort();
    store_ = *st;
  }
  ~tempStore() {
    store_->Close();
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<store::Store> get() const { return store_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<store::Store> store_;
};

// An edge link that takes every message and counts it.
class countingSender : public transport::Sender {
 public:
  Error Send(const google::protobuf::MessageLite&) override {
    sent_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  bool IsAlive() const override { return true; }
  int64_t Sent() const { return sent_.load(); }

 private:
  std::atomic<int64_t> sent_{0};
};

class discardSink : public runtime::EventSink {
 public:
  Error Emit(const Context&, const runtime::RuntimeEvent&) override { return {}; }
};

// Returns at once, emitting nothing.
class instantAdapter : public runtime::Adapter {
 public:
  Result<runtime::Capabilities> Capabilities(const Context&) override {
    return runtime::Capabilities{.adapter_name = "instant", .targets = {"t"}};
  }
  Error Execute(const Context&, const runtime::ExecutionSpec& spec, runtime::EventSink&) override {
    benchmark::DoNotOptimize(spec.run_id.data());
    return {};
  }
  std::string Name() const override { return "instant"; }
};

std::shared_ptr<runtime::Router> RouterWith(std::shared_ptr<runtime::Adapter> adapter) {
  auto registry = std::make_shared<adapters::Registry>();
  registry->Register(std::move(adapter));
  return router::NewRouter(registry, observability::NopLogger());
}

// `instances` mock adapters keyed "mock-0", "mock-1", ...: each key has its own limit.
std::shared_ptr<runtime::Router> MockRouter(int instances) {
  auto registry = std::make_shared<adapters::Registry>();
  for (int i = 0; i < instances; ++i) {
    registry->RegisterKeyed("mock-" + std::to_string(i), "mock",
                            std::make_shared<adapters::mock::Mock>(observability::NopLogger()));
  }
  return router::NewRouter(registry, observability::NopLogger());
}

vumo::RunRequest Request(const std::string& id, const std::string& adapter,
                         const std::string& prompt) {
  vumo::RunRequest r;
  r.set_run_id(id);
  r.set_adapter(adapter);
  r.set_target("t");
  *r.mutable_input() = JsonToStruct({{"prompt", prompt}});
  return r;
}

void BM_BareExecute(benchmark::State& state) {
  // Called through the interface, as the dispatcher calls it.
  std::shared_ptr<runtime::Adapter> adapter = std::make_shared<instantAdapter>();
  benchmark::DoNotOptimize(adapter);
  discardSink sink;
  runtime::ExecutionSpec spec;
  spec.run_id = "bare";
  spec.adapter = "instant";
  spec.input = StructToJson(JsonToStruct({{"prompt", "hello world"}}));
  const Context ctx = Context::Background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(adapter->Execute(ctx, spec, sink));
  }
}
BENCHMARK(BM_BareExecute);

// How promptly a cancel ends a mock run's pause: a cancel from another task, 5 ms into
// the pause after the first delta, to Execute's return. The tests only check that the
// pause is cut short; the figure is here, also as a fraction of the pause (counter
// "of_pause").
void BM_MockCancelToReturn(benchmark::State& state) {
  struct deltaSink : runtime::EventSink {
    Signal delta;
    Error Emit(const Context&, const runtime::RuntimeEvent& ev) override {
      if (ev.type == runtime::kEventDelta) delta.Raise();
      return Error();
    }
  };
  adapters::mock::Mock mock(observability::NopLogger());
  runtime::ExecutionSpec spec;
  spec.run_id = "cancel";
  spec.adapter = "mock";
  spec.target = "mock-echo";
  spec.input = StructToJson(JsonToStruct({{"prompt", "one two three"}}));
  double total = 0;
  for (auto _ : state) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    deltaSink sink;
    Clock::time_point cancelledAt;
    std::thread canceller([&, cancel = cancel] {
      sink.delta.Wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancelledAt = Clock::now();
      cancel();
    });
    benchmark::DoNotOptimize(mock.Execute(ctx, spec, sink));
    const auto returned = Clock::now();
    canceller.join();
    const double took = std::chrono::duration<double>(returned - cancelledAt).count();
    state.SetIterationTime(took);
    total += took;
  }
  state.counters["of_pause"] = total / static_cast<double>(state.iterations()) /
                               std::chrono::duration<double>(adapters::mock::kDeltaPause).count();
}
BENCHMARK(BM_MockCancelToReturn)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_OnRunRequest(benchmark::State& state) {
  tempStore st(/*inMemory=*/state.range(0) == 1);
  countingSender sender;
  node::Node n("node-1", RouterWith(std::make_shared<instantAdapter>()), st.get(), 0, nullptr,
               observability::NopLogger());
  const Context ctx = Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto req = Request("run-" + std::to_string(i++), "instant", "hello world");
    state.ResumeTiming();
    Error err = n.OnRunRequest(ctx, sender, req);
    if (err) state.SkipWithError(err.message().c_str());
  }
}
// The history's part of a run alone: its row inserted and completed, as the dispatcher
// does, so that the dispatcher's own share is the difference.
void BM_HistoryRowOnly(benchmark::State& state) {
  tempStore st(/*inMemory=*/state.range(0) == 1);
  const Context ctx = Context::Background();
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    store::RunRecord rec;
    rec.RunID = "run-" + std::to_string(i++);
    rec.Adapter = "instant";
    rec.Target = "t";
    rec.Status = "running";
    state.ResumeTiming();
    rec.CreatedAt =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    if (auto err = st.get()->InsertRun(ctx, rec)) state.SkipWithError(err.message().c_str());
    if (auto err = st.get()->CompleteRun(ctx, rec.RunID, "completed", "")) {
      state.SkipWithError(err.message().c_str());
    }
  }
}
BENCHMARK(BM_HistoryRowOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Argument 0: history on the temporary directory's disk; 1: on /dev/shm.
BENCHMARK(BM_OnRunRequest)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

long CurrentRssKiB() {
  long pages = 0;
  long resident = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_ConcurrentMockRuns(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  const int instances = static_cast<int>(state.range(1));
  const std::string prompt = "the quick brown fox jumps over the lazy dog";
  for (auto _ : state) {
    state.PauseTiming();
    tempStore st;
    countingSender sender;
    auto n = std::make_unique<node::Node>("node-1", MockRouter(instances), st.get(), 0, nullptr,
                                          observability::NopLogger());
    std::vector<vumo::RunRequest> requests;
    for (int i = 0; i < runs; ++i) {
      requests.push_back(
          Request("run-" + std::to_string(i), "mock-" + std::to_string(i % instances), prompt));
    }
    const long rssBefore = CurrentRssKiB();
    std::atomic<bool> go{false};
    std::vector<std::thread> tasks;
    tasks.reserve(runs);
    state.ResumeTiming();

    for (int i = 0; i < runs; ++i) {
      tasks.emplace_back([&, i] {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        (void)n->OnRunRequest(Context::Background(), sender, requests[i]);
      });
    }
    go.store(true, std::memory_order_release);
    for (auto& t : tasks) t.join();

    state.PauseTiming();
    std::map<std::string, int> byStatus;
    for (int i = 0; i < runs; ++i) {
      auto row = st.get()->GetRun(Context::Background(), requests[i].run_id());
      byStatus[row.ok() && *row ? (*row)->Status : "lost"]++;
    }
    if (byStatus["completed"] + byStatus["rejected"] != runs) {
      state.SkipWithError("a run ended neither completed nor rejected");
    }
    state.counters["completed"] = byStatus["completed"];
    state.counters["rejected"] = byStatus["rejected"];
    state.counters["lost"] = runs - byStatus["completed"] - byStatus["rejected"];
    state.counters["events_sent"] = static_cast<double>(sender.Sent());
    state.counters["rss_before_MiB"] = rssBefore / 1024.0;
    state.counters["peak_rss_MiB"] = PeakRssKiB() / 1024.0;
    n.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * runs);
}
// One mock instance: its limit of 16 rejects most runs. 32 instances: 512 permits, so
// all 500 runs execute at once.
BENCHMARK(BM_ConcurrentMockRuns)
    ->Args({500, 1})
    ->Args({500, 32})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace vumo

BENCHMARK_MAIN();
