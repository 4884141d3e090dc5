// The cost of a run's events on their way to the edge: 100,000 delta events through a
// run's sessionSink (console echo to /dev/null, conversion, stamping) and the connection
// its run request came on, against the channel alone sending the same vumo.RunEvent
// messages on a registered TcpClient. Both go over loopback to the same counting edge,
// and each iteration ends when the edge has received every event. The sink runs with and without
// the node's run metrics, whose cost is the ratio of the two; BM_SinkAgainstChannel pairs the
// sink's rounds with the channel's, and its ratio is the figure to read for the sink's cost.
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
#include "msgchannel/frame.h"
#include "msgchannel/packet.h"
#include "msgchannel/packets/message_common.pb.h"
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

// An edge that accepts links, answers registrations and heartbeats and counts the run
// events it gets. Each link is read on one task of its own, which also answers on it:
// an edge built on the channel's client would hand every event from its reading task to
// a delivering one, and on a two-core machine that third busy task would take turns
// with the node's sending one, blurring the node's side of the link that a round
// measures.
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
    for (auto& l : links_) (void)l->sock.Close();
    for (auto& l : links_) l->reader.join();
  }
  std::string Addr() const { return listener_->Addr(); }
  int Port() const { return listener_->Port(); }

  // Waits until `n` events have arrived since the last Reset; false after a minute.
  bool WaitFor(int64_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return count_.load() >= n; });
  }
  void Reset() { count_ = 0; }

  // Sends `msg` to the node on the latest link; "not connected" before any.
  Error SendToNode(const google::protobuf::MessageLite& msg) {
    link* l = nullptr;
    {
      std::lock_guard lock(linksMu_);
      if (links_.empty()) return msgchannel::ErrNotConnected();
      l = links_.back().get();
    }
    return send(*l, msgchannel::TypeNameOf(msg), msg.SerializeAsString(), 0);
  }

 private:
  struct link {
    explicit link(UniqueFd fd) : sock(std::move(fd)) {}
    msgchannel::Socket sock;
    std::mutex writeMu;
    std::thread reader;
    int32_t nonce = 0;  // guarded by writeMu
  };

  void acceptLoop() {
    while (!ctx_.Done()) {
      auto fd = listener_->Accept(ctx_);
      if (!fd.ok()) continue;
      auto l = std::make_unique<link>(std::move(*fd));
      link* raw = l.get();
      std::lock_guard lock(linksMu_);
      links_.push_back(std::move(l));
      raw->reader = std::thread([this, raw] { serve(*raw); });
    }
  }

  Error send(link& l, const std::string& typeName, std::string data, int32_t responseNonce) {
    std::lock_guard lock(l.writeMu);
    msgchannel::PacketBase p{.TypeName = typeName,
                             .Nonce = ++l.nonce,
                             .Data = std::move(data),
                             .ResponseNonce = responseNonce};
    std::string frame;
    auto size = msgchannel::EncodedSize(p);
    if (!size.ok()) return size.error();
    msgchannel::AppendFrameHeader(frame, static_cast<uint32_t>(*size));
    msgchannel::AppendPacketBase(p, frame);
    return msgchannel::WriteFull([&](const char* b, size_t n) { return l.sock.Write(b, n); },
                                 frame);
  }

  void serve(link& l) {
    const std::string& runEvent = msgchannel::MessageTypeName<vumo::RunEvent>();
    const std::string& registration = msgchannel::MessageTypeName<vumo::RegisterRequest>();
    const std::string& heartBeat = msgchannel::MessageTypeName<HeartBeat>();
    vumo::RegisterResponse accepted;
    accepted.set_accepted(true);
    accepted.set_node_id("node-1");
    msgchannel::FrameReader frames([&](char* b, size_t n) { return l.sock.Read(b, n); });
    std::string_view payload;
    msgchannel::FrameFault fault;
    while (frames.Next(payload, fault)) {
      auto p = msgchannel::DecodePacketBase(payload);
      if (!p.ok()) return;
      if (p->TypeName == runEvent) {
        if (++count_ == kEvents) {
          std::lock_guard lock(mu_);
          cv_.notify_all();
        }
      } else if (p->TypeName == registration) {
        (void)send(l, msgchannel::MessageTypeName<vumo::RegisterResponse>(),
                   accepted.SerializeAsString(), p->Nonce);
      } else if (p->TypeName == heartBeat) {
        (void)send(l, heartBeat, "", 0);
      }
    }
  }

  std::unique_ptr<msgchannel::TcpListener> listener_;
  Context ctx_ = Context::Background();
  CancelFunc stop_;
  std::thread acceptor_;
  std::mutex linksMu_;  // guards links_
  std::vector<std::unique_ptr<link>> links_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int64_t> count_{0};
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

// One run's worth of events, `send(i)` sending the i-th (false when it could not), until
// the edge has them all; the time it took, or none when an event was lost or not sent.
// `sendCPU`, when given, gets the sending thread's CPU time. Callers stamp events from
// the round's start on, without a clock read each: stamping is the adapter's work.
template <typename Send>
std::optional<Duration> timedRound(countingEdge& edge, double* sendCPU, Send send) {
  edge.Reset();
  const auto began = Clock::now();
  const double cpu = threadCPU();
  for (int64_t i = 0; i < kEvents; ++i) {
    if (!send(i)) return std::nullopt;
  }
  if (sendCPU != nullptr) *sendCPU = threadCPU() - cpu;
  if (!edge.WaitFor(kEvents)) return std::nullopt;
  return Clock::now() - began;
}

// The channel alone sending the RunEvent a sink would build.
std::optional<Duration> channelRound(countingEdge& edge, msgchannel::TcpClient& client,
                                     double* sendCPU = nullptr) {
  vumo::RunEvent ev = channelEvent();
  const int64_t start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  return timedRound(edge, sendCPU, [&](int64_t i) {
    ev.set_timestamp(start + i);
    return !client.Send(ev);
  });
}

// A channel client to `edge`, registered as a node's link is. The registration matters:
// a connection that has only ever sent, never received, goes through the kernel faster
// than one with traffic both ways, as every link of a node has, and would make the
// baseline faster than any node could be.
Result<std::unique_ptr<msgchannel::TcpClient>> registeredClient(countingEdge& edge) {
  auto client = msgchannel::DialTcp(Context::Background(), "127.0.0.1", edge.Port(), 30, 45,
                                    transport::nodeParserMap());
  if (!client.ok()) return client.error();
  vumo::RegisterRequest req;
  req.set_token("token");
  auto reg = msgchannel::SendRequestTyped<vumo::RegisterRequest, vumo::RegisterResponse>(
      **client, req, std::chrono::seconds(10));
  if (!reg.ok()) return reg.error();
  return client;
}

// The baseline: the channel's own Send of the RunEvent the sink would build.
void BM_ChannelSend(benchmark::State& state) {
  countingEdge edge;
  auto client = registeredClient(edge);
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

// The same events through a sessionSink on `session`.
std::optional<Duration> sinkRound(countingEdge& edge, transport::Sender& session,
                                  const std::string& nodeID, std::ostream* out,
                                  observability::RunMetrics* metrics, double* sendCPU = nullptr) {
  runtime::RuntimeEvent ev;
  ev.run_id = "run-bench";
  ev.type = "delta";
  ev.delta = kDelta;
  const Context ctx = Context::Background();
  const auto start = std::chrono::system_clock::now();
  node::sessionSink sink(session, out, nodeID, "default", false, metrics);
  return timedRound(edge, sendCPU, [&](int64_t i) {
    ev.timestamp = start + std::chrono::nanoseconds(i);
    return !sink.Emit(ctx, ev);
  });
}

// Hands out the sender a run request comes with: the connection that brought it, on
// which the node's sink sends that run's events.
class senderCatcher : public transport::Handler {
 public:
  Error OnCancel(const Context&, transport::Sender&, const vumo::CancelRequest&) override {
    return {};
  }
  Result<vumo::NodeCommandResponse> OnCommandRequest(const Context&, transport::Sender&,
                                                     const vumo::NodeCommandRequest&) override {
    return Errorf("no commands here");
  }
  Error OnRunRequest(const Context&, transport::Sender& link, const vumo::RunRequest&) override {
    std::lock_guard lock(mu_);
    if (link_ == nullptr) link_ = &link;
    cv_.notify_all();
    return {};
  }
  // The sender of the first run request; null when none came within ten seconds.
  transport::Sender* Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return link_ != nullptr; });
    return link_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  transport::Sender* link_ = nullptr;
};

// A node's session to a counting edge, the sender of a run on it (as the node's sink gets
// it, which lives as long as the session), and its console stream over /dev/null.
struct sinkSetup {
  countingEdge edge;
  Result<transport::RegisterResult> reg =
      transport::DialEdge(Context::Background(), edge.Addr(), "token", observability::NopLogger());
  std::shared_ptr<senderCatcher> catcher = std::make_shared<senderCatcher>();
  transport::Sender* link = nullptr;
  int devnullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  node::ConsoleStream devnull{devnullFd};
  prometheus::Registry registry;
  observability::RunMetrics metrics{registry};

  sinkSetup() {
    if (!reg.ok()) return;
    reg->session->SetHandler(catcher);
    vumo::RunRequest req;
    req.set_run_id("run-bench");
    // The edge may answer the registration a moment before it files the link away.
    for (int i = 0; i < 100; ++i) {
      if (!edge.SendToNode(req)) {
        link = catcher->Wait();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~sinkSetup() {
    devnull.WriteOut();
    ::close(devnullFd);
  }
  // Why the setup cannot run rounds, or empty when it can.
  std::string Broken() const {
    if (!reg.ok()) return reg.error().message();
    return link == nullptr ? "the run request never reached the node" : "";
  }
  std::optional<Duration> round(bool echo, bool counted, double* sendCPU = nullptr) {
    return sinkRound(edge, *link, reg->node_id, echo ? &devnull : nullptr,
                     counted ? &metrics : nullptr, sendCPU);
  }
};

// The node's path: sessionSink::Emit (echo to the node's console stream over /dev/null,
// conversion, the events-sent counter) and Session::Send. The first argument 0 leaves
// the sink without a console, which isolates the echo's share; the second argument 0
// leaves it without run metrics.
void BM_SinkSession(benchmark::State& state) {
  sinkSetup s;
  if (std::string broken = s.Broken(); !broken.empty()) {
    state.SkipWithError(broken.c_str());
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
  if (std::string broken = s.Broken(); !broken.empty()) {
    state.SkipWithError(broken.c_str());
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
  if (std::string broken = s.Broken(); !broken.empty()) {
    state.SkipWithError(broken.c_str());
    return;
  }
  auto client = registeredClient(s.edge);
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

// One delta's echo on a console stream over /dev/null.
void BM_ConsoleEcho(benchmark::State& state) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    node::ConsoleStream console(fd);
    for (auto _ : state) node::WriteConsole(&console, {}, kDelta);
  }
  ::close(fd);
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
BENCHMARK(BM_ConsoleEcho)->Repetitions(5);
BENCHMARK(BM_SinkEncodeOnly)->ArgName("metrics")->Arg(1)->Arg(0)->Repetitions(10);

}  // namespace
}  // namespace vumo

BENCHMARK_MAIN();
