#include "msgchannel/tcp_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "msgchannel/frame.h"
#include "msgchannel/packets/message_common.pb.h"
#include "msgchannel/test_support.h"

namespace vumo::msgchannel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Counter;
using testing::Data;
using testing::Hex;
using testing::SendingListener;
using testing::WithinTime;

std::string Frame(const PacketBase& p) {
  std::string payload = EncodePacketBase(p).value();
  std::string f;
  AppendFrameHeader(f, static_cast<uint32_t>(payload.size()));
  return f + payload;
}

// The test's side of a raw connection: plain bytes, with time limits on reads.
struct RawPeer {
  UniqueFd fd;

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(n);
    }
  }
  // Exactly `n` bytes, or fewer if the stream ends or `limit` passes first.
  std::string Read(size_t n, std::chrono::milliseconds limit = 5s) {
    std::string out;
    auto deadline = Clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd.get(), POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) break;
      char buf[65536];
      ssize_t r = ::read(fd.get(), buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.append(buf, r);
    }
    return out;
  }
  // The next frame's envelope; fails the test if none comes within `limit`.
  PacketBase ReadPacket(std::chrono::milliseconds limit = 5s) {
    std::string h = Read(4, limit);
    EXPECT_EQ(h.size(), 4u) << "no frame within " << limit.count() << " ms";
    if (h.size() != 4) return {};
    uint32_t n = uint8_t(h[0]) << 24 | uint8_t(h[1]) << 16 | uint8_t(h[2]) << 8 | uint8_t(h[3]);
    auto p = DecodePacketBase(Read(n, limit));
    EXPECT_TRUE(p.ok());
    return p.ok() ? *p : PacketBase{};
  }
  // Waits until at least `n` bytes have arrived and wait to be read.
  void WaitUnread(int n) {
    int unread = 0;
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
      ioctl(fd.get(), FIONREAD, &unread);
      if (unread >= n) return;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "only " << unread << " bytes arrived";
  }
  // Closes with a reset instead of an orderly end of stream.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd = UniqueFd();
  }
};

// A client dialed to a fresh loopback listener, and the accepted end.
struct Pair {
  std::unique_ptr<TcpClient> client;
  UniqueFd accepted;
};

Pair Connect(int intervalSec, int waitSec, const ParserMap& parsers = ParserMapOf<TestData>()) {
  auto listener = TcpListener::Listen().value();
  auto client =
      DialTcp(Context::Background(), "127.0.0.1", listener->Port(), intervalSec, waitSec, parsers);
  EXPECT_TRUE(client.ok()) << client.error().message();
  auto accepted = listener->Accept(Context::Background());
  EXPECT_TRUE(accepted.ok());
  return {std::move(*client), std::move(*accepted)};
}

// Records the disconnect listener's calls.
struct DisconnectWatch {
  explicit DisconnectWatch(TcpClient& c) {
    c.AddDisconnectListener([this](TcpClient& cl) {
      info = cl.DisconnectInfo();
      calls.Add();
    });
  }
  DisconnectInfo info;
  Counter calls;
};

TEST(TcpClientTest, HeartBeatWithNonceOneIsTheSeventeenBytesOfTheExample) {
  Pair conn = Connect(0, 0);
  auto& client = conn.client;
  UniqueFd& fd = conn.accepted;
  RawPeer peer{std::move(fd)};
  ASSERT_TRUE(client->Send(HeartBeat()).ok());
  EXPECT_EQ(Hex(peer.Read(17)), "00 00 00 0D 0A 09 48 65 61 72 74 42 65 61 74 10 01");
  EXPECT_EQ(peer.Read(1, 100ms), "");  // nothing else: heartbeats are disabled
}

TEST(TcpClientTest, PeerFaultsCloseTheConnectionWithTheirReason) {
  std::string frame = Frame({"TestData", 1, Data(5, "hello").SerializeAsString(), 0});
  struct Case {
    std::string name;
    std::string bytes;
    bool closeAfter;
    std::string reason;
    std::string error;
  };
  const Case cases[] = {
      {"end after a frame", frame, true, "remote_closed", "EOF"},
      {"end inside a header", frame.substr(0, 2), true, "tcp_read_header_error", "unexpected EOF"},
      {"end after a header", frame.substr(0, 4), true, "remote_closed", "EOF"},
      {"end inside a payload", frame.substr(0, 4 + (frame.size() - 4) / 2), true,
       "tcp_read_payload_error", "unexpected EOF"},
      {"announced length too large", "\x04\x00\x00\x01"s, false, "tcp_packet_too_large",
       "packet size 67108865 exceeds max 67108864"},
      {"payload not a PacketBase", "\x00\x00\x00\x03\x0a\x01\xff"s, false, "tcp_packet_parse_error",
       "proto: field PacketBase.typeName contains invalid UTF-8"},
  };
  for (const auto& c : cases) {
    Pair conn = Connect(0, 0);
    auto& client = conn.client;
    UniqueFd& fd = conn.accepted;
    RawPeer peer{std::move(fd)};
    DisconnectWatch watch(*client);
    EXPECT_EQ(client->DisconnectInfo().Reason, "unknown");
    EXPECT_EQ(client->DisconnectInfo().Error, "");
    peer.Write(c.bytes);
    if (c.closeAfter) peer.fd = UniqueFd();
    ASSERT_TRUE(watch.calls.WaitFor(1)) << c.name;
    EXPECT_EQ(watch.info.Reason, c.reason) << c.name;
    EXPECT_EQ(watch.info.Error, c.error) << c.name;
    EXPECT_FALSE(client->IsAlive());
    EXPECT_EQ(client->Send(Data(1)), ErrNotConnected());
    if (!c.closeAfter) {
      EXPECT_EQ(peer.Read(1), "");  // the client closed its end
    }
  }
}

TEST(TcpClientTest, ResetByPeerIsAHeaderReadError) {
  Pair conn = Connect(0, 0);
  auto& client = conn.client;
  UniqueFd& fd = conn.accepted;
  RawPeer peer{std::move(fd)};
  DisconnectWatch watch(*client);
  peer.Reset();
  ASSERT_TRUE(watch.calls.WaitFor(1));
  EXPECT_EQ(watch.info.Reason, "tcp_read_header_error");
  EXPECT_EQ(watch.info.Error.rfind("read tcp 127.0.0.1:", 0), 0u) << watch.info.Error;
  EXPECT_NE(watch.info.Error.find(": read: connection reset by peer"), std::string::npos)
      << watch.info.Error;
}

// Frames of 0, 13 and 0 bytes sent one byte per segment: one HeartBeat is delivered, and
// answered with a HeartBeat of a fresh nonce that is not a reply.
TEST(TcpClientTest, FramesSentByteByByteAreAssembled) {
  Pair conn = Connect(0, 0);
  auto& client = conn.client;
  UniqueFd& fd = conn.accepted;
  RawPeer peer{std::move(fd)};
  Counter heartbeats;
  client->AddListener("HeartBeat", [&](const MessagePtr&) { heartbeats.Add(); });
  std::string stream = "\0\0\0\0"s + Frame({"HeartBeat", 7, "", 0}) + "\0\0\0\0"s;
  ASSERT_EQ(stream.size(), 4u + 17u + 4u);
  for (char c : stream) {
    peer.Write(std::string_view(&c, 1));
    std::this_thread::sleep_for(1ms);
  }
  PacketBase answer = peer.ReadPacket();
  EXPECT_EQ(answer, (PacketBase{"HeartBeat", 1, "", 0}));
  EXPECT_EQ(heartbeats.Get(), 1);
  EXPECT_TRUE(client->IsAlive());
}

// Many frames in one read, far more than the receive queue holds, while the listener is
// slow: the reader hands them over in batches and waits for room, and every message
// arrives once, in order. A close while the reader waits for room ends it at once, and
// what was delivered is still an ordered prefix.
TEST(TcpClientTest, BurstLargerThanTheReceiveQueueArrivesWholeAndInOrder) {
  constexpr int kBurst = 500;
  std::string burst;
  for (int i = 0; i < kBurst; ++i) {
    burst += Frame({"TestData", i + 1, Data(i).SerializeAsString(), 0});
  }
  for (bool closeEarly : {false, true}) {
    SCOPED_TRACE(closeEarly ? "closed while the reader waits" : "delivered whole");
    Pair conn = Connect(0, 0);
    RawPeer peer{std::move(conn.accepted)};
    Signal release;
    Counter delivered;
    std::vector<int> got;
    AddListenerTyped<TestData>(*conn.client, [&](const TestData& d) {
      got.push_back(d.index());
      delivered.Add();
      release.Wait();
    });
    peer.Write(burst);
    ASSERT_TRUE(delivered.WaitFor(1));
    std::this_thread::sleep_for(20ms);  // the reader fills the queue and waits for room
    if (!closeEarly) {
      release.Raise();
      EXPECT_TRUE(delivered.WaitFor(kBurst, 10s));
      EXPECT_EQ(delivered.Get(), kBurst);
    }
    WithinTime(10s, [&] {
      auto releasing = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(50ms);
        release.Raise();
      });
      conn.client.reset();
      releasing.get();
    });
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int>(i));
    if (closeEarly) {
      EXPECT_LT(got.size(), static_cast<size_t>(kBurst));
    }
  }
}

TEST(TcpClientTest, SilentPeerIsDeclaredDeadAfterIntervalAndWait) {
  auto start = Clock::now();
  Pair conn = Connect(1, 1);
  auto& client = conn.client;
  UniqueFd& fd = conn.accepted;
  RawPeer peer{std::move(fd)};
  DisconnectWatch watch(*client);
  // Not before the interval and the wait; how much later is the machine's business.
  PacketBase hb = peer.ReadPacket(30s);
  auto sentAfter = Clock::now() - start;
  EXPECT_EQ(hb.TypeName, "HeartBeat");
  EXPECT_GE(sentAfter, 900ms);
  ASSERT_TRUE(watch.calls.WaitFor(1, 30s));
  auto closedAfter = Clock::now() - start;
  EXPECT_GE(closedAfter, 1900ms);
  EXPECT_EQ(watch.info.Reason, "heartbeat_timeout");
  EXPECT_EQ(watch.info.Error, "no heartbeat response within 1s");
  EXPECT_FALSE(watch.calls.WaitFor(2, 500ms));  // the disconnect is reported once
  EXPECT_EQ(peer.Read(1), "");
}

TEST(TcpClientTest, AnsweredHeartBeatsKeepTheConnectionOpen) {
  auto listener = TcpListener::Listen().value();
  auto client =
      DialTcp(Context::Background(), "127.0.0.1", listener->Port(), 1, 1, ParserMapOf<TestData>())
          .value();
  // The other side is a client too, with heartbeats disabled: it answers each HeartBeat.
  auto server = NewTcpClient(listener->Accept(Context::Background()).value(), 0, 0, {});
  Counter probes;
  const auto began = Clock::now();
  server->AddListener("HeartBeat", [&](const MessagePtr&) { probes.Add(); });
  // Three exchanges, each answered in time, keep both sides up.
  ASSERT_TRUE(probes.WaitFor(3, 60s));
  EXPECT_TRUE(client->IsAlive());
  EXPECT_TRUE(server->IsAlive());
  // One exchange per idle second at most, however slowly the seconds went by.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began);
  EXPECT_LE(probes.Get(), seconds.count() + 1);
}

TEST(TcpClientTest, TrafficMoreOftenThanTheIntervalPostponesHeartBeats) {
  Pair conn = Connect(1, 1);
  auto& client = conn.client;
  UniqueFd& fd = conn.accepted;
  RawPeer peer{std::move(fd)};
  for (int i = 0; i < 8; ++i) {
    peer.Write(Frame({"TestData", i + 1, Data(i).SerializeAsString(), 0}));
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(peer.Read(1, 10ms), "");  // no heartbeat was ever sent
  EXPECT_TRUE(client->IsAlive());
}

TEST(TcpClientTest, HeartBeatAnsweringOursIsNotAnswered) {
  Pair conn = Connect(1, 2);
  auto& client = conn.client;
  UniqueFd& fd = conn.accepted;
  RawPeer peer{std::move(fd)};
  PacketBase probe = peer.ReadPacket(3s);
  ASSERT_EQ(probe.TypeName, "HeartBeat");
  auto answered = Clock::now();
  peer.Write(Frame({"HeartBeat", 1, "", 0}));
  // Not answered: the next frame is the next probe, a full idle interval after our answer
  // (or after the wait, when the answer came back before the client armed it).
  PacketBase next = peer.ReadPacket(4s);
  EXPECT_EQ(next.TypeName, "HeartBeat");
  EXPECT_EQ(next.Nonce, probe.Nonce + 1);
  EXPECT_GE(Clock::now() - answered, 900ms);
  EXPECT_TRUE(client->IsAlive());
}

TEST(TcpClientTest, CloseRunsOnceAndTellsOnlyCurrentListeners) {
  Pair conn = Connect(0, 0);
  auto& client = conn.client;
  UniqueFd& fd = conn.accepted;
  RawPeer peer{std::move(fd)};
  DisconnectWatch watch(*client);
  EXPECT_TRUE(client->Close().ok());
  EXPECT_TRUE(client->Close().ok());
  EXPECT_EQ(watch.calls.Get(), 1);
  EXPECT_EQ(watch.info.Reason, "local_close");
  EXPECT_EQ(client->DisconnectInfo().Reason, "local_close");
  Counter late;
  client->AddDisconnectListener([&](TcpClient&) { late.Add(); });
  EXPECT_EQ(client->Close(), Error());
  EXPECT_EQ(late.Get(), 0);
  EXPECT_EQ(peer.Read(1), "");  // the socket is closed

  Pair otherConn = Connect(0, 0);
  auto& other = otherConn.client;
  UniqueFd& fd2 = otherConn.accepted;
  Counter forgotten;
  other->AddDisconnectListener([&](TcpClient&) { forgotten.Add(); });
  other->RemoveDisconnectListeners();
  RawPeer peer2{std::move(fd2)};
  peer2.fd = UniqueFd();
  while (other->IsAlive()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(other->DisconnectInfo().Reason, "remote_closed");
  EXPECT_EQ(forgotten.Get(), 0);
}

TEST(TcpClientTest, ConcurrentClosesRunTheSequenceOnce) {
  for (int round = 0; round < 20; ++round) {
    Pair conn = Connect(0, 0);
    auto& client = conn.client;
    UniqueFd& fd = conn.accepted;
    RawPeer peer{std::move(fd)};
    DisconnectWatch watch(*client);
    std::vector<std::thread> closers;
    for (int i = 0; i < 3; ++i) closers.emplace_back([&] { (void)client->Close(); });
    peer.Reset();
    for (auto& t : closers) t.join();
    EXPECT_EQ(watch.calls.Get(), 1);  // every Close returned after the sequence finished
    EXPECT_FALSE(client->IsAlive());
  }
}

// Sends cut short by the owner's close fail because of the close, not because of the
// peer: their callers hear "not connected", as every later send does, and never the
// closed socket's own error. Senders write on their own threads while the close shuts
// the socket, some of them blocked in a big frame the peer does not read.
TEST(TcpClientTest, SendsCutShortByTheLocalCloseEndNotConnected) {
  for (int round = 0; round < 30; ++round) {
    Pair conn = Connect(0, 0);
    auto& client = conn.client;
    RawPeer peer{std::move(conn.accepted)};
    std::atomic<bool> stop{false};
    std::vector<std::future<std::vector<Error>>> senders;
    for (int i = 0; i < 3; ++i) {
      senders.push_back(std::async(std::launch::async, [&, i] {
        std::vector<Error> failures;
        const std::string text(i == 0 ? 1 << 20 : 16, 'x');
        while (!stop.load()) {
          if (Error err = client->Send(Data(i, text))) failures.push_back(err);
        }
        return failures;
      }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    EXPECT_TRUE(client->Close().ok());
    std::this_thread::sleep_for(1ms);
    stop = true;
    WithinTime(5s, [&] {
      for (auto& s : senders) {
        for (const Error& err : s.get())
          ASSERT_EQ(err.message(), "not connected") << "round " << round;
      }
    });
  }
}

TEST(TcpClientTest, TypedRequestsBetweenTwoClients) {
  auto listener = TcpListener::Listen().value();
  auto client =
      DialTcp(Context::Background(), "127.0.0.1", listener->Port(), 30, 45, ParserMapOf<TestData>())
          .value();
  auto server = NewTcpClient(listener->Accept(Context::Background()).value(), 30, 45,
                             ParserMapOf<TestData>());
  AddRequestListenerTyped<TestData, TestData>(*server, [](const TestData& req) -> Result<TestData> {
    return Data(req.index() + 1, "re: " + req.message());
  });
  for (int i = 0; i < 20; ++i) {
    auto reply = SendRequestTyped<TestData, TestData>(*client, Data(i, "ping"), 5s);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ((*reply)->index(), i + 1);
    EXPECT_EQ((*reply)->message(), "re: ping");
  }
}

// A peer whose receive task is still busy with the first of three messages when the
// stream ends in order under it still delivers the two it has read: they arrived whole.
// A sync before the close returns only once the peer has delivered all three.
TEST(TcpClientTest, PeerDeliversWhatItReceivedBeforeAnOrderlyEnd) {
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync, then close" : "close at once");
    auto listener = TcpListener::Listen().value();
    auto client =
        DialTcp(Context::Background(), "127.0.0.1", listener->Port(), 0, 0, ParserMapOf<TestData>())
            .value();
    Signal gate;
    Signal holding;  // the listener has the first message
    Counter delivered;
    Signal peerClosed;
    auto peer = NewTcpClient(listener->Accept(Context::Background()).value(), 0, 0,
                             ParserMapOf<TestData>(), [&](TcpClient& c) {
                               AddListenerTyped<TestData>(c, [&](const TestData&) {
                                 holding.Raise();
                                 (void)gate.WaitFor(10s);
                                 delivered.Add();
                               });
                               c.AddDisconnectListener([&](TcpClient&) { peerClosed.Raise(); });
                             });
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(client->Send(Data(i)).ok());
    ASSERT_TRUE(holding.WaitFor(5s));
    if (sync) {
      auto synced = std::async(std::launch::async, [&] { return client->SyncWithPeer(10s); });
      // The peer has not delivered the first message yet, so it cannot have answered.
      EXPECT_EQ(synced.wait_for(200ms), std::future_status::timeout);
      gate.Raise();
      Error err = synced.get();
      EXPECT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(delivered.Get(), 3);  // all of them, before the sync returned
      ASSERT_TRUE(client->Close().ok());
    } else {
      ASSERT_TRUE(client->Close().ok());
      // The peer has read the end of the stream while its listener still holds the first.
      while (peer->DisconnectInfo().Reason == "unknown") std::this_thread::sleep_for(1ms);
      gate.Raise();
    }
    ASSERT_TRUE(peerClosed.WaitFor(5s));
    EXPECT_EQ(peer->DisconnectInfo().Reason, "remote_closed");
    EXPECT_EQ(peer->DisconnectInfo().Error, "EOF");
    EXPECT_EQ(delivered.Get(), 3);
  }
}

// A message that a peer which reads nothing cannot take in: far more than loopback's
// socket buffers hold, however far they have grown.
constexpr size_t kBeyondSocketBuffers = 24 << 20;

// The barrier of a graceful close: a send already under way (a large message the peer
// has not read yet) is waited for and succeeds; a send after the barrier fails "not
// connected" at once; the keep-alive still goes out, so the sync can follow.
TEST(TcpClientTest, CloseSendsRefusesNewSendsAndWaitsForThoseUnderWay) {
  Pair conn = Connect(0, 0);
  auto& client = conn.client;
  RawPeer peer{std::move(conn.accepted)};
  const std::string big(kBeyondSocketBuffers, 'x');
  auto underWay = std::async(std::launch::async, [&] { return client->Send(Data(1, big)); });
  peer.WaitUnread(64 << 10);  // the send is writing, and the peer reads nothing
  EXPECT_EQ(underWay.wait_for(100ms), std::future_status::timeout);

  auto barrier = std::async(std::launch::async, [&] { return client->CloseSends(10s); });
  EXPECT_EQ(barrier.wait_for(200ms), std::future_status::timeout);  // waits for the send
  WithinTime(1s, [&] { EXPECT_EQ(client->Send(Data(2)), ErrNotConnected()); });
  EXPECT_EQ(client->QueuePacket(PacketBase{"TestData", 0, "", 0}), ErrNotConnected());

  PacketBase first = peer.ReadPacket(20s);
  EXPECT_EQ(first.TypeName, "TestData");
  TestData got;
  ASSERT_TRUE(got.ParseFromString(first.Data));
  EXPECT_EQ(got.index(), 1);
  EXPECT_TRUE(underWay.get().ok());
  EXPECT_TRUE(barrier.get().ok());
  EXPECT_TRUE(client->IsAlive());

  auto synced = std::async(std::launch::async, [&] { return client->SyncWithPeer(10s); });
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(peer.ReadPacket().TypeName, "HeartBeat");  // nothing refused came first
    peer.Write(Frame({"HeartBeat", round + 1, "", 0}));
  }
  EXPECT_TRUE(synced.get().ok());
  ASSERT_TRUE(client->Close().ok());
}

// A barrier that the sends under way outlast fails at its limit, and sends stay refused.
TEST(TcpClientTest, CloseSendsGivesUpAtItsLimit) {
  Pair conn = Connect(0, 0);
  auto& client = conn.client;
  RawPeer peer{std::move(conn.accepted)};
  auto underWay = std::async(std::launch::async, [&] {
    return client->Send(Data(1, std::string(kBeyondSocketBuffers, 'x')));
  });
  peer.WaitUnread(64 << 10);
  EXPECT_EQ(client->CloseSends(100ms).message(), "sends still under way after 100ms");
  EXPECT_EQ(client->Send(Data(2)), ErrNotConnected());
  ASSERT_TRUE(client->Close().ok());
  EXPECT_EQ(underWay.get(), ErrNotConnected());  // cut short by the close
}

// Each of the two rounds is one HeartBeat and the peer's answer; the answers are not
// answered back. A round left unanswered fails the sync at its time limit, and the client
// stays open; a closed client does not sync.
TEST(TcpClientTest, SyncWithPeerTakesTwoAnsweredHeartBeats) {
  Pair conn = Connect(0, 0);
  auto& client = conn.client;
  UniqueFd& fd = conn.accepted;
  RawPeer peer{std::move(fd)};
  auto synced = std::async(std::launch::async, [&] { return client->SyncWithPeer(10s); });
  for (int round = 0; round < 2; ++round) {
    PacketBase hb = peer.ReadPacket();
    EXPECT_EQ(hb.TypeName, "HeartBeat");
    EXPECT_EQ(hb.ResponseNonce, 0);
    peer.Write(Frame({"HeartBeat", round + 1, "", 0}));
  }
  EXPECT_TRUE(synced.get().ok());
  EXPECT_EQ(peer.Read(1, 200ms), "");  // neither answer was answered

  synced = std::async(std::launch::async, [&] { return client->SyncWithPeer(300ms); });
  EXPECT_EQ(peer.ReadPacket().TypeName, "HeartBeat");  // and no answer
  EXPECT_EQ(synced.get().message(), "no heartbeat response within 300ms");
  EXPECT_TRUE(client->IsAlive());

  ASSERT_TRUE(client->Close().ok());
  EXPECT_EQ(client->SyncWithPeer(10s), ErrNotConnected());
}

TEST(TcpClientTest, SetupListenersSeeMessagesThatWereWaitingBeforeTheClientStarted) {
  auto listener = TcpListener::Listen().value();
  RawPeer peer{DialTcpFd(Context::Background(), "127.0.0.1", listener->Port()).value()};
  UniqueFd accepted = listener->Accept(Context::Background()).value();
  // The first message is in the socket before the client exists, as a node's
  // registration is when an edge accepts it.
  PacketBase first{"TestData", 1, Data(7, "first").SerializeAsString(), 0};
  peer.Write(Frame(first));

  std::promise<std::string> got;
  auto server = NewTcpClient(std::move(accepted), 0, 0, ParserMapOf<TestData>(), [&](TcpClient& c) {
    AddListenerTyped<TestData>(c, [&](const TestData& d) { got.set_value(d.message()); });
  });
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the waiting message was dropped";
  EXPECT_EQ(f.get(), "first");
}

// A write fails on the write task, whose error handler closes the client, while a listener
// is blocked in a send queued behind the failed packet. The close waits for the receive
// task, which waits for that send, which only the write task can complete: without the
// write task serving its queue during the close this test hangs and the guard stops it.
TEST(TcpClientTest, CloseFromTheWriteTaskCompletesTheSendOfABlockedListener) {
  Pair conn = Connect(0, 0);
  auto& client = conn.client;
  UniqueFd& fd = conn.accepted;
  RawPeer peer{std::move(fd)};
  DisconnectWatch watch(*client);
  SendingListener listener(*client);
  WithinTime(10s, [&] {
    // 1. The write task blocks inside a frame larger than the socket buffers hold.
    std::string bulk(8 << 20, 'b');
    auto big = std::async(std::launch::async, [&] { return client->Send(Data(1, bulk)); });
    peer.WaitUnread(64 << 10);
    std::this_thread::sleep_for(100ms);
    // 2. Behind it, a packet that cannot be written (its type name is not UTF-8).
    auto bad = std::async(std::launch::async, [&] {
      return client->QueuePacket({"bad\xff", 99, "", 0});
    });
    std::this_thread::sleep_for(100ms);
    // 3. Behind that, the send of a listener, on the receive task.
    peer.Write(Frame({"TestData", 1, Data(0).SerializeAsString(), 0}));
    ASSERT_TRUE(listener.WaitSending());
    std::this_thread::sleep_for(100ms);
    // 4. The peer reads again: the big frame completes, the bad packet fails on the write
    //    task and its handler closes the client.
    std::string received = peer.Read(bulk.size() + 256, 8s);
    EXPECT_TRUE(big.get().ok());
    EXPECT_FALSE(bad.get().ok());
    // The send is written after the close began, so it ends as the link's end
    // ("not connected") instead of waiting forever.
    EXPECT_EQ(listener.Result(), ErrNotConnected());
    ASSERT_TRUE(watch.calls.WaitFor(1));
    EXPECT_GE(received.size(), bulk.size());
  });
  EXPECT_EQ(watch.info.Reason, "write_error");
  EXPECT_EQ(watch.info.Error, "proto: field PacketBase.typeName contains invalid UTF-8");
}

// A write fails on the write task while a listener is blocked in a send queued behind it,
// and the peer's reset fails the read task at the same time. Whichever task runs the close,
// it must not wait on a send that only the write task can complete.
TEST(TcpClientTest, WriteAndReadFailingTogetherCloseWithoutDeadlock) {
  Pair conn = Connect(0, 0);
  auto& client = conn.client;
  UniqueFd& fd = conn.accepted;
  RawPeer peer{std::move(fd)};
  DisconnectWatch watch(*client);
  SendingListener listener(*client);
  WithinTime(10s, [&] {
    // More than the socket buffers hold, to a peer that does not read: the write task
    // blocks inside this frame.
    auto big = std::async(std::launch::async,
                          [&] { return client->Send(Data(1, std::string(32 << 20, 'b'))); });
    std::this_thread::sleep_for(200ms);
    peer.Write(Frame({"TestData", 1, Data(0).SerializeAsString(), 0}));
    ASSERT_TRUE(listener.WaitSending());
    std::this_thread::sleep_for(100ms);
    peer.Reset();
    EXPECT_FALSE(big.get().ok());
    (void)listener.Result();
    ASSERT_TRUE(watch.calls.WaitFor(1));
  });
  // The reset's error goes to whichever call meets it first: the write's, or the read's;
  // a read after the write took it sees only the end of the stream.
  EXPECT_TRUE(watch.info.Reason == "write_error" || watch.info.Reason == "tcp_read_header_error" ||
              watch.info.Reason == "remote_closed")
      << watch.info.Reason;
}

TEST(TcpClientTest, DialFailuresAreReturnedAsIs) {
  int port;
  {
    auto listener = TcpListener::Listen().value();
    port = listener->Port();
  }
  auto refused = DialTcp(Context::Background(), "127.0.0.1", port, 0, 0, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto canceled = DialTcp(ctx, "127.0.0.1", port, 0, 0, {});
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(canceled.error().Is(ErrCanceled())) << canceled.error().message();

  EXPECT_EQ(JoinHostPort("::1", 9000), "[::1]:9000");
  EXPECT_EQ(JoinHostPort("edge.local", 9000), "edge.local:9000");
  auto v6 = TcpListener::Listen("::1", 0);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().message();
  auto client = DialTcp(Context::Background(), "::1", (*v6)->Port(), 0, 0, {});
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_EQ((*client)->RemoteAddr(), "[::1]:" + std::to_string((*v6)->Port()));
}

}  // namespace
}  // namespace vumo::msgchannel
