#include "msgchannel/tcp_client.h"

#include <cstdio>
#include <cstdlib>

#include "msgchannel/frame.h"

namespace vumo::msgchannel {
namespace {

// Frames larger than this do not keep their buffer after being written.
constexpr size_t kKeptFrameBuffer = 1 << 20;

}  // namespace

TcpClient::TcpClient(UniqueFd conn, Duration heartbeatInterval, Duration heartbeatWait)
    : BaseClient(heartbeatInterval, heartbeatWait), sock_(std::move(conn)) {}

std::unique_ptr<TcpClient> NewTcpClient(UniqueFd conn, int intervalSec, int waitSec,
                                        const ParserMap& parserMap, const ClientSetup& setup) {
  auto client = std::make_unique<TcpClient>(std::move(conn), std::chrono::seconds(intervalSec),
                                            std::chrono::seconds(waitSec));
  client->start(parserMap, setup);
  return client;
}

Result<std::unique_ptr<TcpClient>> DialTcp(const Context& ctx, const std::string& host, int port,
                                           int intervalSec, int waitSec, const ParserMap& parserMap,
                                           const ClientSetup& setup) {
  auto conn = DialTcpFd(ctx, host, port);
  if (!conn.ok()) return conn.error();
  return NewTcpClient(std::move(*conn), intervalSec, waitSec, parserMap, setup);
}

void TcpClient::start(const ParserMap& parserMap, const ClientSetup& setup) {
  StartChannel(parserMap);
  if (setup) setup(*this);  // nothing has been read yet
  reader_ = std::thread([this] { readLoop(); });
  SendHeartBeat();
}

TcpClient::~TcpClient() {
  if (std::this_thread::get_id() == reader_.get_id() || OnClientTask()) {
    std::fputs("msgchannel: client destroyed from its own read task\n", stderr);
    std::abort();
  }
  (void)Close();
  if (reader_.joinable()) reader_.join();
  StopClient();
}

Error TcpClient::DoClose() { return sock_.Close(); }

void TcpClient::AddDisconnectListener(std::function<void(TcpClient&)> fn) {
  AddDisconnectListenerFn([this, fn = std::move(fn)] { fn(*this); });
}

Error TcpClient::WritePacket(const PacketBase& packet) {
  auto size = EncodedSize(packet);
  if (!size.ok()) return size.error();
  std::lock_guard lock(writeMu_);
  frame_.clear();
  AppendFrameHeader(frame_, static_cast<uint32_t>(*size));
  AppendPacketBase(packet, frame_);
  // Header and body leave in one send: a frame is one segment where it fits, and a
  // stream of small frames costs one system call each.
  Error err = WriteFull([&](const char* p, size_t n) { return sock_.Write(p, n); }, frame_);
  if (frame_.capacity() > kKeptFrameBuffer) frame_ = std::string();
  return err;
}

void TcpClient::readLoop() {
  // The frames that one read brings are staged as they are decoded and reach the receive
  // task together, handed over just before the next read: one wake-up of the receive task
  // per read instead of one per frame, and nothing held back while the reader waits.
  FrameReader reader([this](char* buf, size_t n) {
    FlushReceivedFrames();
    return sock_.Read(buf, n);
  });
  while (IsAlive()) {
    std::string_view payload;
    FrameFault fault;
    if (!reader.Next(payload, fault)) {
      FlushReceivedFrames();
      if (fault.betweenFrames) {
        (void)CloseAtPeerEnd();
      } else {
        (void)CloseWithInfo(fault.reason, fault.error);
      }
      return;
    }
    if (payload.empty()) continue;  // an empty frame carries nothing, not even liveness
    if (Error err = StageReceivedFrame(payload)) {
      FlushReceivedFrames();
      (void)CloseWithInfo(reason::kPacketParseError, err);
      return;
    }
    SendHeartBeat();
  }
  FlushReceivedFrames();
}

}  // namespace vumo::msgchannel
