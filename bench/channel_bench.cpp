// The message channel's costs, each against its baseline in the same run.
//
// Framing: one typical vumo.RunEvent (a 40-byte delta with metadata) encoded, wrapped in
// its PacketBase, framed, read back through the frame reader and decoded through the
// parser map, against protobuf's bare SerializeToString + ParseFromString of the message.
//
// Throughput: 100,000 synchronous Sends of that event from one TcpClient to another over
// loopback, each delivered to a listener, against a raw loop that writes the same frames
// to a socket (one send per frame) and reads them back (header, then payload); and both
// in paired rounds, the channel's throughput as a share of the raw loop's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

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
std::optional<Duration> ChannelRound(const vumo::RunEvent& ev) {
  auto pair = Connect();
  std::atomic<int> received{0};
  Signal all;
  AddListenerTyped<vumo::RunEvent>(*pair.receiver, [&](const vumo::RunEvent&) {
    if (++received == kMessages) all.Raise();
  });
  auto t0 = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    if (pair.sender->Send(ev)) return std::nullopt;
  }
  all.Wait();
  return Clock::now() - t0;
}

void BM_ChannelSendThroughput(benchmark::State& state) {
  const vumo::RunEvent ev = TypicalEvent();
  for (auto _ : state) {
    auto took = ChannelRound(ev);
    if (!took) {
      state.SkipWithError("send failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*took).count());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChannelSendThroughput)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

bool ReadFull(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string RawFrame(const vumo::RunEvent& ev) {
  PacketBase packet{TypeNameOf(ev), 1, ev.SerializeAsString(), 0};
  std::string frame;
  AppendFrameHeader(frame, static_cast<uint32_t>(EncodedSize(packet).value()));
  AppendPacketBase(packet, frame);
  return frame;
}

// One round of the raw loop: the same frames written one send each and read back.
Duration RawRound(const std::string& frame) {
  auto listener = TcpListener::Listen().value();
  UniqueFd out = DialTcpFd(Context::Background(), "127.0.0.1", listener->Port()).value();
  UniqueFd in = listener->Accept(Context::Background()).value();
  auto t0 = Clock::now();
  std::thread reader([&] {
    std::string body;
    char header[4];
    for (int i = 0; i < kMessages; ++i) {
      if (!ReadFull(in.get(), header, 4)) return;
      uint32_t n = uint8_t(header[0]) << 24 | uint8_t(header[1]) << 16 | uint8_t(header[2]) << 8 |
                   uint8_t(header[3]);
      body.resize(n);
      if (!ReadFull(in.get(), body.data(), n)) return;
    }
  });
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
  reader.join();
  return Clock::now() - t0;
}

void BM_RawSocketLoop(benchmark::State& state) {
  const std::string frame = RawFrame(TypicalEvent());
  for (auto _ : state) {
    state.SetIterationTime(std::chrono::duration<double>(RawRound(frame)).count());
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_RawSocketLoop)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Paired rounds: a channel round and a raw round back to back, so that load on the machine
// falls on both alike. `channel_share` is the median over the pairs of the channel's
// throughput as a share of the raw loop's.
void BM_ChannelShareOfRawPaired(benchmark::State& state) {
  const vumo::RunEvent ev = TypicalEvent();
  const std::string frame = RawFrame(ev);
  std::vector<double> shares;
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) {
      auto channel = ChannelRound(ev);
      Duration raw = RawRound(frame);
      if (!channel) {
        state.SkipWithError("send failed");
        return;
      }
      shares.push_back(std::chrono::duration<double>(raw) / *channel);
    }
  }
  std::sort(shares.begin(), shares.end());
  state.counters["channel_share"] = shares[shares.size() / 2];
  state.counters["lowest"] = shares.front();
  state.counters["highest"] = shares.back();
}
BENCHMARK(BM_ChannelShareOfRawPaired)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
