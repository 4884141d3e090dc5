// The message channel's costs, each against its baseline in the same run.
//
// Framing: one typical vumo.RunEvent (a 40-byte delta with metadata) encoded, wrapped in
// its PacketBase, framed, read back through the frame reader and decoded through the
// parser map, against protobuf's bare SerializeToString + ParseFromString of the message.
//
// Throughput: 100,000 synchronous Sends of that event from one TcpClient to another over
// loopback, each delivered to a listener, against a raw loop that writes frames of the
// same size to a socket (one send per frame) and reads them back the way the channel's
// reader does (into a 64 KiB buffer, frames split off in place); and both in paired
// rounds, the channel's throughput as a share of the raw loop's. The paired rounds also
// give the share in processor time (all threads of the process), which load from other
// processes on the machine disturbs far less than the elapsed time.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "msgchannel/frame.h"
#include "msgchannel/packet.h"
#include "msgchannel/tcp_client.h"
#include "packages/base/signal.h"
#include "vumo/runtime.pb.h"

namespace {

using namespace vumo;
using namespace vumo::msgchannel;

constexpr int kMessages = 100'000;

Duration CpuClock(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}
// The processor time of every thread of this process so far.
Duration ProcessCpuTime() { return CpuClock(CLOCK_PROCESS_CPUTIME_ID); }
// The processor time of the calling thread so far.
Duration ThreadCpuTime() { return CpuClock(CLOCK_THREAD_CPUTIME_ID); }

// What one round took: elapsed time, processor time of the whole process, and processor
// time of the sending thread alone (its loop of sends).
struct RoundTime {
  Duration wall{};
  Duration cpu{};
  Duration sender{};
};

vumo::RunEvent TypicalEvent() {
  vumo::RunEvent ev;
  ev.set_run_id("4f7c2a8e-1b3d-4c5e-9f60-7a8b9c0d1e2f");
  ev.set_type("delta");
  ev.set_delta("The quick brown fox jumps over the lazy ");  // 40 bytes
  (*ev.mutable_metadata())["adapter"] = "cli";
  (*ev.mutable_metadata())["profile"] = "claude";
  ev.set_timestamp(1735689600123456789);
  ev.set_session_id("default");
  ev.set_node_id("node-7d3e9a1c");
  return ev;
}

void BM_BareProtobuf(benchmark::State& state) {
  const vumo::RunEvent ev = TypicalEvent();
  std::string wire;
  for (auto _ : state) {
    ev.SerializeToString(&wire);
    vumo::RunEvent out;
    out.ParseFromString(wire);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareProtobuf);

// What one message costs the channel apart from the socket: the sender's encoding and
// framing (as in Send and WritePacket) and the receiver's frame reading and decoding (as in
// the read task and the receive task's parse).
void BM_ChannelFraming(benchmark::State& state) {
  const vumo::RunEvent ev = TypicalEvent();
  const ParserMap parsers = ParserMapOf<vumo::RunEvent>();
  std::string wire;
  size_t pos = 0;
  FrameReader reader([&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, wire.size() - pos);
    std::copy_n(wire.data() + pos, k, buf);
    pos += k;
    return k;
  });
  int32_t nonce = 0;
  for (auto _ : state) {
    PacketBase out{TypeNameOf(ev), ++nonce, "", 0};
    ev.SerializeToString(&out.Data);
    wire.clear();
    pos = 0;
    AppendFrameHeader(wire, static_cast<uint32_t>(EncodedSize(out).value()));
    AppendPacketBase(out, wire);

    std::string_view payload;
    FrameFault fault;
    reader.Next(payload, fault);
    auto in = DecodePacketBase(payload);
    auto message = parsers.at(in->TypeName)(in->Data);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_ChannelFraming);

struct ClientPair {
  std::unique_ptr<TcpClient> sender;
  std::unique_ptr<TcpClient> receiver;
};

ClientPair Connect() {
  auto listener = TcpListener::Listen().value();
  auto sender = DialTcp(Context::Background(), "127.0.0.1", listener->Port(), 0, 0, {}).value();
  auto receiver = NewTcpClient(listener->Accept(Context::Background()).value(), 0, 0,
                               ParserMapOf<vumo::RunEvent>());
  return {std::move(sender), std::move(receiver)};
}

// One round of the channel: kMessages Sends, timed until the listener has them all.
// Connecting is not timed.
std::optional<RoundTime> ChannelRound(const vumo::RunEvent& ev) {
  auto pair = Connect();
  std::atomic<int> received{0};
  Signal all;
  AddListenerTyped<vumo::RunEvent>(*pair.receiver, [&](const vumo::RunEvent&) {
    if (++received == kMessages) all.Raise();
  });
  auto c0 = ProcessCpuTime();
  auto s0 = ThreadCpuTime();
  auto t0 = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    if (pair.sender->Send(ev)) return std::nullopt;
  }
  Duration sender = ThreadCpuTime() - s0;
  all.Wait();
  return RoundTime{Clock::now() - t0, ProcessCpuTime() - c0, sender};
}

void BM_ChannelSendThroughput(benchmark::State& state) {
  const vumo::RunEvent ev = TypicalEvent();
  for (auto _ : state) {
    auto took = ChannelRound(ev);
    if (!took) {
      state.SkipWithError("send failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took->wall).count());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChannelSendThroughput)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// A frame of the size the channel's frames have: their nonces run up to kMessages, most
// of them three bytes long as varints, as this one's is.
std::string RawFrame(const vumo::RunEvent& ev) {
  PacketBase packet{TypeNameOf(ev), kMessages / 2, ev.SerializeAsString(), 0};
  std::string frame;
  AppendFrameHeader(frame, static_cast<uint32_t>(EncodedSize(packet).value()));
  AppendPacketBase(packet, frame);
  return frame;
}

// Reads `count` frames as the channel's reader does: whatever the socket holds, up to
// 64 KiB a read, with each complete frame taken in place; a frame cut by the end of a read
// is moved to the front first.
bool ReadFrames(int fd, int count) {
  std::vector<char> buf(64 * 1024);
  size_t begin = 0;
  size_t end = 0;
  while (count > 0) {
    if (end - begin >= 4) {
      auto* h = reinterpret_cast<const unsigned char*>(buf.data() + begin);
      size_t n = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
      if (end - begin >= 4 + n) {
        benchmark::DoNotOptimize(buf.data() + begin + 4);
        begin += 4 + n;
        --count;
        continue;
      }
    }
    std::copy(buf.begin() + begin, buf.begin() + end, buf.begin());
    end -= begin;
    begin = 0;
    ssize_t r = ::recv(fd, buf.data() + end, buf.size() - end, 0);
    if (r <= 0) return false;
    end += static_cast<size_t>(r);
  }
  return true;
}

// One round of the raw loop: frames written one send each and read back.
RoundTime RawRound(const std::string& frame) {
  auto listener = TcpListener::Listen().value();
  UniqueFd out = DialTcpFd(Context::Background(), "127.0.0.1", listener->Port()).value();
  UniqueFd in = listener->Accept(Context::Background()).value();
  auto c0 = ProcessCpuTime();
  auto s0 = ThreadCpuTime();
  auto t0 = Clock::now();
  std::thread reader([&] { (void)ReadFrames(in.get(), kMessages); });
  for (int i = 0; i < kMessages; ++i) {
    const char* p = frame.data();
    size_t left = frame.size();
    while (left > 0) {
      ssize_t w = ::send(out.get(), p, left, MSG_NOSIGNAL);
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  Duration sender = ThreadCpuTime() - s0;
  reader.join();
  return RoundTime{Clock::now() - t0, ProcessCpuTime() - c0, sender};
}

void BM_RawSocketLoop(benchmark::State& state) {
  const std::string frame = RawFrame(TypicalEvent());
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(RawRound(frame).wall).count());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawSocketLoop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Paired rounds: a channel round and a raw round back to back, so that load on the machine
// falls on both alike. `channel_share` is the median over the pairs of the channel's
// throughput as a share of the raw loop's. Two shares in processor time, which other
// processes' load disturbs far less, go with it: `cpu_share`, the raw loop's processor
// time over the channel's (all threads), and `sender_share`, the same for the sending
// thread alone. On an otherwise idle machine the sender is the busiest thread of either
// loop and sets its pace, so `sender_share` is what `channel_share` comes to there.
void BM_ChannelShareOfRawPaired(benchmark::State& state) {
  const vumo::RunEvent ev = TypicalEvent();
  const std::string frame = RawFrame(ev);
  std::vector<double> shares;
  std::vector<double> cpuShares;
  std::vector<double> senderShares;
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) {
      auto channel = ChannelRound(ev);
      RoundTime raw = RawRound(frame);
      if (!channel) {
        state.SkipWithError("send failed");
        return;
      }
      shares.push_back(std::chrono::duration<double>(raw.wall) / channel->wall);
      cpuShares.push_back(std::chrono::duration<double>(raw.cpu) / channel->cpu);
      senderShares.push_back(std::chrono::duration<double>(raw.sender) / channel->sender);
    }
  }
  std::sort(shares.begin(), shares.end());
  std::sort(cpuShares.begin(), cpuShares.end());
  std::sort(senderShares.begin(), senderShares.end());
  state.counters["channel_share"] = shares[shares.size() / 2];
  state.counters["lowest"] = shares.front();
  state.counters["highest"] = shares.back();
  state.counters["cpu_share"] = cpuShares[cpuShares.size() / 2];
  state.counters["sender_share"] = senderShares[senderShares.size() / 2];
}
BENCHMARK(BM_ChannelShareOfRawPaired)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
