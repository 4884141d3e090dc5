// The cost of a run's events on their way to the edge: 100,000 delta events through a
// run's sessionSink (console echo to /dev/null, conversion, stamping) and the edge Session,
// against the channel alone sending the same vumo.RunEvent messages on a TcpClient. Both
// go over loopback to the same counting edge, and each iteration ends when the edge has
// received every event. The sink runs with and without the node's run metrics, whose
// cost is the ratio of the two; BM_SinkAgainstChannel pairs the sink's rounds with the
// channel's, and its ratio is the figure to read for the sink's cost.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "apps/node/internal/node/console.h"
#include "apps/node/internal/node/session_sink.h"
#include "apps/node/internal/transport/session.h"
#include "msgchannel/communicator.h"
#include "msgchannel/socket.h"
#include "msgchannel/tcp_client.h"
#include "packages/base/context.h"
#include "packages/observability/logger.h"
#include "packages/observability/run_metrics.h"
#include "vumo/runtime.pb.h"

namespace vumo {
namespace {

constexpr int64_t kEvents = 100000;
const char* const kDelta = "word ";  // a mock adapter's delta: one word and a space

// An edge that accepts links, answers registrations and counts the run events it gets.
class countingEdge {
 public:
  countingEdge() {
    listener_ = std::move(*msgchannel::TcpListener::Listen("127.0.0.1", 0));
    std::tie(ctx_, stop_) = Context::WithCancel(Context::Background());
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~countingEdge() {
    stop_();
    acceptor_.join();
    for (auto& l : links_) (void)l->Close();
    links_.clear();
  }
  std::string Addr() const { return listener_->Addr(); }
  int Port() const { return listener_->Port(); }

  // Waits until `n` events have arrived since the last Reset; false after a minute.
  bool WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return count_ >= n; });
  }
  void Reset() {
    std::lock_guard lock(mu_);
    count_ = 0;
  }

 private:
  void acceptLoop() {
    while (!ctx_.Done()) {
      auto fd = listener_->Accept(ctx_);
      if (!fd.ok()) continue;
      auto client = msgchannel::NewTcpClient(
          std::move(*fd), 0, 0, msgchannel::ParserMapOf<vumo::RegisterRequest, vumo::RunEvent>(),
          [this](msgchannel::TcpClient& c) {
            msgchannel::AddRequestListenerTyped<vumo::RegisterRequest, vumo::RegisterResponse>(
                c, [](const vumo::RegisterRequest&) -> Result<vumo::RegisterResponse> {
                  vumo::RegisterResponse r;
                  r.set_accepted(true);
                  r.set_node_id("node-1");
                  return r;
                });
            msgchannel::AddListenerTyped<vumo::RunEvent>(c, [this](const vumo::RunEvent&) {
              std::lock_guard lock(mu_);
              if (++count_ >= kEvents) cv_.notify_all();
            });
          });
      links_.push_back(std::move(client));  // only this thread touches links_ until join
    }
  }

  std::unique_ptr<msgchannel::TcpListener> listener_;
  Context ctx_ = Context::Background();
  CancelFunc stop_;
  std::thread acceptor_;
  std::vector<std::unique_ptr<msgchannel::TcpClient>> links_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// CPU time of the whole process (the node's tasks and the edge's alike), in seconds.
double processCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time of the calling thread, in seconds: the sender's own share of a round, which
// the edge's receiving, in the same process, does not blur.
double threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The RunEvent a sink would build for a mock adapter's delta.
vumo::RunEvent channelEvent() {
  vumo::RunEvent ev;
  ev.set_run_id("run-bench");
  ev.set_type("delta");
  ev.set_delta(kDelta);
  ev.set_session_id("default");
  ev.set_node_id("node-1");
  return ev;
}

// One run's worth of events sent by the channel alone, until the edge has them all; the
// time it took, or none when an event was lost or not sent. `sendCPU`, when given, gets
// the sending thread's CPU time.
std::optional<Duration> channelRound(countingEdge& edge, msgchannel::TcpClient& client,
                                     double* sendCPU = nullptr) {
  vumo::RunEvent ev = channelEvent();
  edge.Reset();
  const auto began = Clock::now();
  const double cpu = threadCPU();
  for (int64_t i = 0; i < kEvents; ++i) {
    ev.set_timestamp(i);
    if (client.Send(ev)) return std::nullopt;
  }
  if (sendCPU != nullptr) *sendCPU = threadCPU() - cpu;
  if (!edge.WaitFor(kEvents)) return std::nullopt;
  return Clock::now() - began;
}

// The baseline: the channel's own Send of the RunEvent the sink would build.
void BM_ChannelSend(benchmark::State& state) {
  countingEdge edge;
  auto client = msgchannel::DialTcp(Context::Background(), "127.0.0.1", edge.Port(), 30, 45,
                                    transport::nodeParserMap());
  if (!client.ok()) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    if (!channelRound(edge, **client)) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  (void)(*client)->Close();
}

// One run's worth of events through a sessionSink on `session`, until the edge has them
// all; the time it took, or none when an event was lost or not sent. `sendCPU`, when
// given, gets the sending thread's CPU time.
std::optional<Duration> sinkRound(countingEdge& edge, transport::Sender& session,
                                  const std::string& nodeID, std::ostream* out,
                                  observability::RunMetrics* metrics, double* sendCPU = nullptr) {
  runtime::RuntimeEvent ev;
  ev.run_id = "run-bench";
  ev.type = "delta";
  ev.delta = kDelta;
  const Context ctx = Context::Background();
  edge.Reset();
  const auto began = Clock::now();
  const double cpu = threadCPU();
  node::sessionSink sink(session, out, nodeID, "default", false, metrics);
  for (int64_t i = 0; i < kEvents; ++i) {
    ev.timestamp = std::chrono::system_clock::now();
    if (sink.Emit(ctx, ev)) return std::nullopt;
  }
  if (sendCPU != nullptr) *sendCPU = threadCPU() - cpu;
  if (!edge.WaitFor(kEvents)) return std::nullopt;
  return Clock::now() - began;
}

// A node's session to a counting edge, and its console stream over /dev/null.
struct sinkSetup {
  countingEdge edge;
  Result<transport::RegisterResult> reg =
      transport::DialEdge(Context::Background(), edge.Addr(), "token", observability::NopLogger());
  int devnullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  node::ConsoleStream devnull{devnullFd};
  prometheus::Registry registry;
  observability::RunMetrics metrics{registry};

  ~sinkSetup() {
    devnull.WriteOut();
    ::close(devnullFd);
  }
  std::optional<Duration> round(bool echo, bool counted, double* sendCPU = nullptr) {
    return sinkRound(edge, *reg->session, reg->node_id, echo ? &devnull : nullptr,
                     counted ? &metrics : nullptr, sendCPU);
  }
};

// The node's path: sessionSink::Emit (echo to the node's console stream over /dev/null,
// conversion, the events-sent counter) and Session::Send. The first argument 0 leaves
// the sink without a console, which isolates the echo's share; the second argument 0
// leaves it without run metrics.
void BM_SinkSession(benchmark::State& state) {
  sinkSetup s;
  if (!s.reg.ok()) {
    state.SkipWithError(s.reg.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    if (!s.round(state.range(0) != 0, state.range(1) != 0)) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}


// Paired rounds of two ways of sending a run's events: each iteration runs the first way,
// the second, the second again and the first again, so that the load of a shared machine
// weighs on both alike. `round(first, &sendCPU)` sends one run's events the one way or the
// other and returns the time it took, or none when an event was lost. Sets the counters
// "<first>_ms" and "<second>_ms" (mean elapsed time of a round), "ratio" (first over
// second in elapsed time), "cpu_ratio" (the same for the CPU time of the whole process)
// and "send_cpu_ratio" (the same for the sending thread's alone); false when a round lost
// events.
template <typename Round>
bool pairedRounds(benchmark::State& state, const std::string& first, const std::string& second,
                  Round round) {
  double took[2] = {0, 0}, cpu[2] = {0, 0}, send[2] = {0, 0};
  for (auto _ : state) {
    double iteration = 0;
    for (bool isFirst : {true, false, false, true}) {
      const int k = isFirst ? 0 : 1;
      const double cpuBefore = processCPU();
      double sendCPU = 0;
      std::optional<Duration> d = round(isFirst, &sendCPU);
      if (!d) {
        state.SkipWithError("events lost");
        return false;
      }
      const double secs = std::chrono::duration<double>(*d).count();
      took[k] += secs;
      cpu[k] += processCPU() - cpuBefore;
      send[k] += sendCPU;
      iteration += secs;
    }
    state.SetIterationTime(iteration);
  }
  const double rounds = 2.0 * static_cast<double>(state.iterations());
  state.counters[first + "_ms"] = took[0] * 1e3 / rounds;
  state.counters[second + "_ms"] = took[1] * 1e3 / rounds;
  state.counters["ratio"] = took[0] / took[1];
  state.counters["cpu_ratio"] = cpu[0] / cpu[1];
  state.counters["send_cpu_ratio"] = send[0] / send[1];
  return true;
}

// The run metrics' cost on the node's path, as paired ratios of the sink with them
// ("with") over the sink without ("without").
void BM_SinkMetricsCost(benchmark::State& state) {
  sinkSetup s;
  if (!s.reg.ok()) {
    state.SkipWithError(s.reg.error().message().c_str());
    return;
  }
  pairedRounds(state, "with", "without",
               [&](bool counted, double* send) { return s.round(true, counted, send); });
}

// The node's whole path against the channel alone, as paired ratios of the sink (echo and
// run metrics, as the node runs it) over the channel sending the same messages, to one
// edge. "send_cpu_ratio" is the node's side of the link, without the edge that shares
// the process.
void BM_SinkAgainstChannel(benchmark::State& state) {
  sinkSetup s;
  if (!s.reg.ok()) {
    state.SkipWithError(s.reg.error().message().c_str());
    return;
  }
  auto client = msgchannel::DialTcp(Context::Background(), "127.0.0.1", s.edge.Port(), 30, 45,
                                    transport::nodeParserMap());
  if (!client.ok()) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  pairedRounds(state, "sink", "channel", [&](bool viaSink, double* send) {
    return viaSink ? s.round(true, true, send) : channelRound(s.edge, **client, send);
  });
  (void)(*client)->Close();
}

// A link that costs only the encoding of each message, so that the sink's own work (and
// the share of the run metrics in it) is not drowned by the socket.
class encodingSender : public transport::Sender {
 public:
  Error Send(const google::protobuf::MessageLite& msg) override {
    buf_.clear();
    msg.AppendToString(&buf_);
    return {};
  }
  bool IsAlive() const override { return true; }

 private:
  std::string buf_;
};

// One event through sessionSink::Emit without console and socket: conversion, stamping,
// encoding, and with the argument 1 the events-sent counter.
void BM_SinkEncodeOnly(benchmark::State& state) {
  const bool counted = state.range(0) != 0;
  prometheus::Registry registry;
  observability::RunMetrics metrics(registry);
  encodingSender sender;
  node::sessionSink sink(sender, nullptr, "node-1", "default", false, counted ? &metrics : nullptr);
  runtime::RuntimeEvent ev;
  ev.run_id = "run-bench";
  ev.type = "delta";
  ev.delta = kDelta;
  ev.timestamp = std::chrono::system_clock::now();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (Error err = sink.Emit(ctx, ev)) state.SkipWithError(err.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

// The run metrics' whole share of one event: the events-sent counter.
void BM_EventSentCounter(benchmark::State& state) {
  prometheus::Registry registry;
  observability::RunMetrics metrics(registry);
  for (auto _ : state) metrics.EventSent();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ChannelSend)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(5);
BENCHMARK(BM_SinkSession)
    ->ArgNames({"echo", "metrics"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(5);
BENCHMARK(BM_SinkMetricsCost)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2)
    ->Repetitions(10);
BENCHMARK(BM_SinkAgainstChannel)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2)
    ->Repetitions(10);
BENCHMARK(BM_EventSentCounter)->Repetitions(5);
BENCHMARK(BM_SinkEncodeOnly)->ArgName("metrics")->Arg(1)->Arg(0)->Repetitions(10);

}  // namespace
}  // namespace vumo

BENCHMARK_MAIN();
