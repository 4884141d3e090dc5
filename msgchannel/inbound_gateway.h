// Optional parallel decoding of received frames. A gateway takes raw envelopes in arrival
// order, decodes them on several tasks and releases the results strictly in arrival order,
// so delivery order is the same as without it. The node does not enable it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packages/base/bounded_queue.h"
#include "packages/base/error.h"
#include "packages/base/signal.h"

namespace vumo::msgchannel {

struct InboundFrame {
  int64_t Seq = 0;    // arrival number, from 1
  std::string Bytes;  // one raw envelope
};

struct DecodedFrame {
  int64_t Seq = 0;
  std::string TypeName;
  std::string Data;
  int32_t IncomingNonce = 0;
  int32_t ResponseNonce = 0;
};

class InboundGateway {
 public:
  virtual ~InboundGateway() = default;
  // Queues a frame; dropped once the gateway is closed.
  virtual void Submit(InboundFrame frame) = 0;
  // Stops the gateway's tasks (once only). Does not wait for them; the destructor does.
  virtual void Close() = 0;
};

// The outcome of decoding one frame.
struct DecodeOutcome {
  int64_t Seq = 0;
  std::optional<DecodedFrame> Frame;  // set on success
  Error Err;                          // set on failure
};

// Holds outcomes that arrive early and gives them out strictly by sequence number.
class FrameReorderBuffer {
 public:
  void Put(DecodeOutcome o) { pending_.emplace(o.Seq, std::move(o)); }
  // The outcome with the next expected number, if it has arrived.
  std::optional<DecodeOutcome> PopReady();

 private:
  int64_t nextSeq_ = 1;
  std::map<int64_t, DecodeOutcome> pending_;
};

// A gateway with `workers` decoding tasks and one collector that releases the results in
// order: each decoded frame to `deliver`, each decoding error to `fail`. Safe for
// concurrent use; the destructor closes and joins every task and must not run on one.
class WorkerGateway : public InboundGateway {
 public:
  using Deliver = std::function<void(DecodedFrame)>;
  using Fail = std::function<void(const Error&)>;

  WorkerGateway(int workers, int queueSize, Deliver deliver, Fail fail);
  ~WorkerGateway() override;

  void Submit(InboundFrame frame) override;
  void Close() override;

 private:
  void workerLoop();
  void collectorLoop();

  // One token per frame submitted and not yet released: bounds the frames held anywhere in
  // the gateway, the reorder buffer included, however long one frame takes to decode.
  BoundedQueue<bool> inFlight_;
  BoundedQueue<InboundFrame> jobs_;
  BoundedQueue<DecodeOutcome> results_;
  Signal closed_;
  Deliver deliver_;
  Fail fail_;
  std::vector<std::thread> workers_;
  std::thread collector_;
};

}  // namespace vumo::msgchannel
