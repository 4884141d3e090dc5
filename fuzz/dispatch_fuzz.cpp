// Arbitrary byte streams, cut into frames, into a live communicator: plain listeners, a
// request listener that answers, and, as the first byte chooses, two requests waiting for
// replies, the parallel decoding gateway, and a graceful or forced shutdown at the end.
#include <google/protobuf/stubs/logging.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <string_view>

#include "msgchannel/communicator.h"
#include "msgchannel/frame.h"
#include "msgchannel/packets/message_common.pb.h"

namespace {

using vumo::Error;
using vumo::Result;
using namespace vumo::msgchannel;
using namespace std::chrono_literals;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Accepts every packet; counts them so the requests can be known to be on their way.
class CountingTransport : public Transport {
 public:
  Error WritePacket(const vumo::msgchannel::PacketBase& p) override {
    Check(!p.TypeName.empty() && p.Nonce > 0);
    std::lock_guard lock(mu_);
    ++written_;
    cv_.notify_all();
    return {};
  }
  Error Close() override { return {}; }
  void WaitWritten(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return written_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int written_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t flags = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  CountingTransport transport;
  Communicator comm;
  comm.Initialize(&transport, ParserMapOf<TestData>());
  if (flags & 1) comm.EnableInboundGateway(2, 4);
  comm.SetFrameErrorHandler([](const Error& e) { Check(!e.ok()); });
  std::string lastSeen;
  AddListenerTyped<TestData>(comm,
                             [&](std::shared_ptr<const TestData> d) { lastSeen = d->message(); });
  AddListenerTyped<TestData>(comm, [&](const TestData& d) { Check(d.message() == lastSeen); });
  AddRequestListenerTyped<HeartBeat, TestData>(comm, [](const HeartBeat&) -> Result<TestData> {
    TestData d;
    d.set_message("pong");
    return d;
  });

  // Optionally, requests with nonces 1 and 2, filed before any input arrives.
  std::future<Result<std::shared_ptr<TestData>>> first;
  std::future<Result<std::shared_ptr<HeartBeat>>> second;
  if (flags & 4) {
    first = std::async(std::launch::async,
                       [&] { return SendRequestTyped<TestData, TestData>(comm, TestData(), 10s); });
    transport.WaitWritten(1);
    second = std::async(std::launch::async, [&] {
      return SendRequestTyped<TestData, HeartBeat>(comm, TestData(), 10s);
    });
    transport.WaitWritten(2);
  }

  size_t pos = 0;
  FrameReader reader([&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, stream.size() - pos);
    std::copy_n(stream.data() + pos, k, buf);
    pos += k;
    return k;
  });
  std::string_view payload;
  FrameFault fault;
  while (reader.Next(payload, fault)) {
    if (payload.empty()) continue;
    if (!comm.OnReceivedFrame(payload).ok()) break;  // the client would close here
  }
  if (flags & 2) {
    Check(comm.Close().ok());
  } else {
    comm.ForceShutdown();
  }
  // Every request ends: with its reply, an error about the reply, or "not connected".
  if (flags & 4) {
    auto r1 = first.get();
    auto r2 = second.get();
    Check(r1.ok() || !r1.error().message().empty());
    Check(r2.ok() || !r2.error().message().empty());
  }
  Check(comm.Send(TestData()) == ErrNotConnected());
  return 0;
}
