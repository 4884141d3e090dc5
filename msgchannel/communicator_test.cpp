#include "msgchannel/communicator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <future>
#include <string>
#include <vector>

#include "msgchannel/packets/message_common.pb.h"
#include "msgchannel/test_support.h"

namespace vumo::msgchannel {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::Data;
using testing::SendingListener;
using testing::WithinTime;

// A transport that keeps what is written, in order. A hook may hold a write back or fail
// it, for the cases that turn on the write task.
class MemoryTransport : public Transport {
 public:
  using Hook = std::function<Error(const PacketBase&)>;

  Error WritePacket(const PacketBase& p) override {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) {
      if (Error e = hook(p)) return e;
    }
    std::lock_guard lock(mu_);
    packets_.push_back(p);
    cv_.notify_all();
    return {};
  }
  Error Close() override { return {}; }

  void SetHook(Hook h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }
  // The packets written so far, once there are at least `n`.
  std::vector<PacketBase> Wait(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return packets_.size() >= n; }))
        << "only " << packets_.size() << " packets written";
    return packets_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PacketBase> packets_;
  Hook hook_;
};

// A communicator on a memory transport; the transport outlives the communicator's tasks.
struct Channel {
  explicit Channel(const ParserMap& parsers = ParserMapOf<TestData>()) {
    comm.Initialize(&transport, parsers);
  }
  // Feeds a received message in, as the read task would.
  void Receive(const Message& m, int32_t nonce, int32_t responseNonce = 0) {
    comm.OnReceivedData(TypeNameOf(m), m.SerializeAsString(), nonce, responseNonce);
  }
  MemoryTransport transport;
  Communicator comm;
};

TEST(CommunicatorTest, NoncesCountFromOneAndWrapToOne) {
  Channel ch;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.comm.Send(Data(i)).ok());
  ch.comm.SetNonceForTest(INT32_MAX - 1);
  ASSERT_TRUE(ch.comm.Send(Data(3)).ok());
  ASSERT_TRUE(ch.comm.Send(HeartBeat()).ok());
  auto packets = ch.transport.Wait(5);
  std::vector<int32_t> nonces;
  for (const auto& p : packets) nonces.push_back(p.Nonce);
  EXPECT_EQ(nonces, (std::vector<int32_t>{1, 2, 3, INT32_MAX, 1}));
  EXPECT_EQ(packets[0].TypeName, "TestData");
  EXPECT_EQ(packets[0].ResponseNonce, 0);
  EXPECT_EQ(packets[4].TypeName, "HeartBeat");
  EXPECT_EQ(packets[4].Data, "");
}

TEST(CommunicatorTest, ConflictingListenersFailLoudly) {
  Channel ch;
  auto plain = [](const MessagePtr&) {};
  auto request = [](const MessagePtr&, int32_t) {};
  ch.comm.AddListener("TestData", plain);
  ch.comm.AddListener("TestData", plain);  // any number of plain listeners
  ch.comm.AddRequestListener("Other", request);
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {[&] { ch.comm.AddRequestListener("TestData", request); },
       "type TestData is already registered with AddListener"},
      {[&] { ch.comm.AddListener("Other", plain); },
       "type Other is already registered with AddRequestListener"},
      {[&] { ch.comm.AddRequestListener("Other", request); },
       "type Other is already registered with AddRequestListener"},
      {[&] {
         ch.comm.AddRequestListener("HeartBeat", request);
         ch.comm.AddListener("HeartBeat", plain);
       },
       "type HeartBeat is already registered with AddRequestListener"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no failure for: " << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(CommunicatorTest, ListenersOfATypeShareOneDecodingInOrder) {
  std::atomic<int> decodes{0};
  ParserMap parsers = ParserMapOf<TestData>();
  auto decode = parsers["TestData"];
  parsers["TestData"] = [&](std::string_view d) {
    ++decodes;
    return decode(d);
  };
  Channel ch(parsers);
  std::mutex mu;
  std::vector<std::pair<int, const Message*>> seen;
  Counter delivered;
  for (int id : {1, 2}) {
    ch.comm.AddListener("TestData", [&, id](const MessagePtr& m) {
      std::lock_guard lock(mu);
      seen.emplace_back(id, m.get());
      delivered.Add();
    });
  }
  ch.Receive(Data(7), 1);
  ASSERT_TRUE(delivered.WaitFor(2));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 1);
  EXPECT_EQ(seen[1].first, 2);
  EXPECT_EQ(seen[0].second, seen[1].second);
  EXPECT_EQ(decodes.load(), 1);

  // Without listeners a message is dropped undecoded; typed listeners still see the rest.
  ch.comm.RemoveListeners("TestData");
  ch.Receive(Data(8), 2);
  Counter typed;
  AddListenerTyped<HeartBeat>(ch.comm, [&](const HeartBeat&) { typed.Add(); });
  ch.Receive(HeartBeat(), 3);
  ASSERT_TRUE(typed.WaitFor(1));
  EXPECT_EQ(delivered.Get(), 2);
  EXPECT_EQ(decodes.load(), 1);
}

TEST(CommunicatorTest, UndecodableMessagesAreDroppedAndDeliveryGoesOn) {
  Channel ch(ParserMapOf<TestData>());
  std::vector<int> got;
  Counter delivered;
  AddListenerTyped<TestData>(ch.comm, [&](const std::shared_ptr<const TestData>& d) {
    got.push_back(d->index());
    delivered.Add();
  });
  ch.comm.AddListener("NoDecoder", [&](const MessagePtr&) { got.push_back(-100); });
  ch.comm.OnReceivedData("NoDecoder", "", 1, 0);
  ch.comm.OnReceivedData("TestData", "\xff\xff", 2, 0);  // does not decode
  ch.comm.OnReceivedData("TestData", Data(1).SerializeAsString(), 3, 0);
  ch.comm.OnReceivedData("TestData", Data(2).SerializeAsString(), 4, -5);  // not a reply
  ASSERT_TRUE(delivered.WaitFor(2));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(ch.comm.IsAlive());
}

TEST(CommunicatorTest, RepliesAreMatchedByNonceAndChecked) {
  struct Case {
    std::string name;
    std::function<void(Channel&, int32_t nonce)> reply;
    std::string wantError;  // empty: the reply is returned
  };
  const Case cases[] = {
      {"matching reply", [](Channel& ch, int32_t n) { ch.Receive(Data(42), 9, n); }, ""},
      {"other type", [](Channel& ch, int32_t n) { ch.Receive(HeartBeat(), 9, n); },
       "response type mismatch for nonce 1: expected TestData, got HeartBeat"},
      {"undecodable",
       [](Channel& ch, int32_t n) { ch.comm.OnReceivedData("TestData", "\xff", 9, n); },
       "proto: cannot parse TestData: invalid wire-format data"},
  };
  for (const auto& c : cases) {
    Channel ch;
    Counter heartbeats;
    ch.comm.AddListener("HeartBeat", [&](const MessagePtr&) { heartbeats.Add(); });
    auto reply = std::async(std::launch::async, [&] {
      return SendRequestTyped<TestData, TestData>(ch.comm, Data(1), 5s);
    });
    auto request = ch.transport.Wait(1).at(0);
    ch.Receive(Data(99), 9, request.Nonce + 1);  // answers nobody: dropped
    c.reply(ch, request.Nonce);
    auto r = reply.get();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ((*r)->index(), 42);
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message(), c.wantError) << c.name;
    }
    ch.Receive(HeartBeat(), 10);  // a mismatched reply never reaches listeners
    ASSERT_TRUE(heartbeats.WaitFor(1));
    EXPECT_EQ(heartbeats.Get(), 1) << c.name;
  }
}

TEST(CommunicatorTest, ReplyOfATypeWithoutDecoderOrOfAnotherClassFails) {
  ParserMap parsers;
  parsers["TestData"] = ParserFor<HeartBeat>();  // a decoder of the wrong class
  Channel ch(parsers);
  auto reply = std::async(std::launch::async, [&] {
    return SendRequestTyped<TestData, TestData>(ch.comm, Data(1), 5s);
  });
  ch.Receive(Data(1), 2, ch.transport.Wait(1).at(0).Nonce);
  EXPECT_EQ(reply.get().error().message(), "received HeartBeat, expected TestData");

  auto untyped =
      std::async(std::launch::async, [&] { return ch.comm.SendRequest(HeartBeat(), Data(0), 5s); });
  ch.comm.OnReceivedData("Unknown", "", 3, ch.transport.Wait(2).at(1).Nonce);
  EXPECT_EQ(untyped.get().error().message(),
            "response type mismatch for nonce 2: expected TestData, got Unknown");
}

TEST(CommunicatorTest, RequestTimeoutRunsFromTheWrite) {
  Channel ch;
  ch.transport.SetHook([](const PacketBase&) {
    std::this_thread::sleep_for(300ms);
    return Error();
  });
  auto start = Clock::now();
  auto r = ch.comm.SendRequest(Data(1), Data(0), 200ms);
  auto elapsed = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "request timeout for nonce 1");
  EXPECT_GE(elapsed, 500ms);
  // The late reply finds no request and is dropped.
  Counter delivered;
  ch.comm.AddListener("TestData", [&](const MessagePtr&) { delivered.Add(); });
  ch.Receive(Data(5), 7, 1);
  ch.Receive(Data(6), 8);
  ASSERT_TRUE(delivered.WaitFor(1));
  EXPECT_EQ(delivered.Get(), 1);
}

TEST(CommunicatorTest, RequestListenerAnswersWithAFreshNonceOrNotAtAll) {
  Channel ch;
  AddRequestListenerTyped<TestData, TestData>(ch.comm, [](const TestData& req) -> Result<TestData> {
    if (req.index() < 0) return Error::New("refused");
    return Data(req.index() * 2, "answer");
  });
  ch.comm.SetNonceForTest(100);
  ch.Receive(Data(-1), 40);  // refused: no reply
  ch.Receive(Data(21), 41);
  auto packets = ch.transport.Wait(1);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].TypeName, "TestData");
  EXPECT_EQ(packets[0].Nonce, 101);
  EXPECT_EQ(packets[0].ResponseNonce, 41);
  TestData reply;
  ASSERT_TRUE(reply.ParseFromString(packets[0].Data));
  EXPECT_EQ(reply.index(), 42);
  EXPECT_EQ(reply.message(), "answer");
}

// Close delivers what was already received; ForceShutdown drops it. Either way waiting
// requests and later sends end with "not connected".
TEST(CommunicatorTest, ShutdownDrainsOrDiscardsQueuedMessages) {
  for (bool graceful : {true, false}) {
    Channel ch;
    Signal release;
    Counter started;
    std::vector<int> got;
    AddListenerTyped<TestData>(ch.comm, [&](const TestData& d) {
      got.push_back(d.index());
      started.Add();
      release.Wait();
    });
    auto request = std::async(std::launch::async,
                              [&] { return ch.comm.SendRequest(HeartBeat(), Data(0), 30s); });
    ch.transport.Wait(1);
    for (int i = 0; i < 5; ++i) ch.Receive(Data(i), i + 10);
    ASSERT_TRUE(started.WaitFor(1));
    WithinTime(5s, [&] {
      auto closing = std::async(std::launch::async, [&] {
        if (graceful) {
          EXPECT_TRUE(ch.comm.Close().ok());
        } else {
          ch.comm.ForceShutdown();
        }
      });
      while (ch.comm.IsAlive()) std::this_thread::sleep_for(1ms);
      EXPECT_EQ(ch.comm.Send(Data(9)), ErrNotConnected());
      ch.Receive(Data(100), 99);  // arrives after the shutdown: dropped
      release.Raise();
      closing.get();
      EXPECT_EQ(request.get().error(), ErrNotConnected());
    });
    EXPECT_EQ(got, graceful ? (std::vector<int>{0, 1, 2, 3, 4}) : std::vector<int>{0});
    EXPECT_EQ(ch.comm.QueuePacket({"HeartBeat", 5, "", 0}), ErrNotConnected());
  }
}

// The write task fails a write and its handler shuts the channel down, while a listener
// is blocked in a send queued behind the failed write. Only the write task can complete
// that send, so the shutdown must keep it writing; if it simply waited for the receive
// task, neither task could move and this test would be stopped by the time guard.
TEST(CommunicatorTest, ShutdownFromTheWriteTaskCompletesSendsOfBlockedListeners) {
  Channel ch;
  Signal gate;
  Signal firstWriting;
  ch.transport.SetHook([&](const PacketBase& p) {
    TestData d;
    d.ParseFromString(p.Data);
    if (d.index() == 1) {  // written by its sender; holds everyone else back
      firstWriting.Raise();
      gate.Wait();
    }
    if (d.index() == 3) return Error::New("write tcp: broken pipe");  // on the write task
    return Error();
  });
  ch.comm.SetWriteErrorHandler([&](const Error&) { ch.comm.ForceShutdown(); });
  SendingListener listener(ch.comm);
  WithinTime(5s, [&] {
    auto first = std::async(std::launch::async, [&] { return ch.comm.Send(Data(1)); });
    ASSERT_TRUE(firstWriting.WaitFor(5s));
    auto second = std::async(std::launch::async, [&] { return ch.comm.Send(Data(3)); });
    std::this_thread::sleep_for(50ms);  // queued, and taken by the write task
    ch.Receive(Data(0), 5);
    ASSERT_TRUE(listener.WaitSending());
    std::this_thread::sleep_for(50ms);  // the listener's packet is queued behind it
    gate.Raise();
    EXPECT_TRUE(first.get().ok());
    EXPECT_EQ(second.get().message(), "write tcp: broken pipe");
    EXPECT_TRUE(listener.Result().ok());  // written while the shutdown waited
  });
  EXPECT_FALSE(ch.comm.IsAlive());
  auto written = ch.transport.Wait(2);
  EXPECT_EQ(written.at(1).Data, Data(2, "from listener").SerializeAsString());
}

// A send finding the write queue empty writes on its own task; a failure there is still
// reported to the write-error handler on the write task.
TEST(CommunicatorTest, FailedDirectWriteIsReportedOnTheWriteTask) {
  Channel ch;
  ch.transport.SetHook([](const PacketBase&) { return Error::New("write tcp: broken pipe"); });
  Counter reported;
  std::thread::id handlerThread;
  ch.comm.SetWriteErrorHandler([&](const Error& err) {
    EXPECT_EQ(err.message(), "write tcp: broken pipe");
    handlerThread = std::this_thread::get_id();
    reported.Add();
  });
  EXPECT_EQ(ch.comm.Send(Data(1)).message(), "write tcp: broken pipe");
  ASSERT_TRUE(reported.WaitFor(1));
  EXPECT_NE(handlerThread, std::this_thread::get_id());
}

TEST(CommunicatorTest, GatewayDecodesInParallelAndDeliversInArrivalOrder) {
  Channel ch;
  ch.comm.EnableInboundGateway(4, 8);
  std::vector<int> got;
  Counter delivered;
  AddListenerTyped<TestData>(ch.comm, [&](const TestData& d) {
    got.push_back(d.index());
    delivered.Add();
  });
  Counter frameErrors;
  Error frameError;
  ch.comm.SetFrameErrorHandler([&](const Error& e) {
    frameError = e;
    frameErrors.Add();
  });
  constexpr int kFrames = 300;
  for (int i = 0; i < kFrames; ++i) {
    // Frames of very different sizes finish decoding out of order.
    PacketBase p{"TestData", i + 1,
                 Data(i, std::string(i % 7 == 0 ? 20000 : 1, 'x')).SerializeAsString(), 0};
    ASSERT_TRUE(ch.comm.OnReceivedFrame(EncodePacketBase(p).value()).ok());
  }
  ASSERT_TRUE(ch.comm.OnReceivedFrame("\x0a\x01\xff").ok());  // decoded later, by a worker
  ASSERT_TRUE(delivered.WaitFor(kFrames));
  ASSERT_TRUE(frameErrors.WaitFor(1));
  std::vector<int> want(kFrames);
  for (int i = 0; i < kFrames; ++i) want[i] = i;
  EXPECT_EQ(got, want);
  EXPECT_EQ(frameError.message(), "proto: field PacketBase.typeName contains invalid UTF-8");
}

TEST(CommunicatorTest, InvalidFrameIsReportedWithoutAGateway) {
  Channel ch;
  EXPECT_FALSE(ch.comm
                   .OnReceivedFrame("\x0a\x05"
                                    "ab")
                   .ok());
  EXPECT_TRUE(ch.comm.IsAlive());
}

}  // namespace
}  // namespace vumo::msgchannel
