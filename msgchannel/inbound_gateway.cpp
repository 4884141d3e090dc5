/*
 * Decodes frames on several threads and hands the results on in sequence order. Submit takes an
 * in-flight token before it queues a job, workers turn jobs into outcomes, and the collector
 * reorders these, gives the token back and runs the callbacks. The blocking queue calls are passed
 * closed_, so raising it ends the threads' loops.
 */
#include "msgchannel/inbound_gateway.h"

#include "msgchannel/packet.h"

namespace vumo::msgchannel {

std::optional<DecodeOutcome> FrameReorderBuffer::PopReady() {
  auto it = pending_.find(nextSeq_);
  if (it == pending_.end()) return std::nullopt;
  DecodeOutcome o = std::move(it->second);
  pending_.erase(it);
  ++nextSeq_;
  return o;
}

// A queueSize of 0 or less falls back to 64, which gives 128 tokens and 64 slots in each of the
// two queues.
WorkerGateway::WorkerGateway(int workers, int queueSize, Deliver deliver, Fail fail)
    : inFlight_(2 * static_cast<size_t>(queueSize > 0 ? queueSize : 64)),
      jobs_(queueSize > 0 ? queueSize : 64),
      results_(queueSize > 0 ? queueSize : 64),
      deliver_(std::move(deliver)),
      fail_(std::move(fail)) {
  if (workers <= 0) workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { workerLoop(); });
  collector_ = std::thread([this] { collectorLoop(); });
}

WorkerGateway::~WorkerGateway() {
  Close();
  for (auto& t : workers_) t.join();
  collector_.join();
}

void WorkerGateway::Submit(InboundFrame frame) {
  if (inFlight_.Push(true, {&closed_}) != QueueStatus::kOk) return;
  (void)jobs_.Push(std::move(frame), {&closed_});
}

void WorkerGateway::Close() { closed_.Raise(); }

void WorkerGateway::workerLoop() {
  for (;;) {
    InboundFrame job;
    if (jobs_.Pop(job, {&closed_}) != QueueStatus::kOk || closed_.Raised()) return;
    DecodeOutcome out;
    // Set before decoding, so that a failed frame still fills its place; without its number the
    // collector would wait at that gap and release nothing after it.
    out.Seq = job.Seq;
    auto packet = DecodePacketBase(job.Bytes);
    if (packet.ok()) {
      out.Frame = DecodedFrame{job.Seq, std::move(packet->TypeName), std::move(packet->Data),
                               packet->Nonce, packet->ResponseNonce};
    } else {
      out.Err = packet.error();
    }
    if (results_.Push(std::move(out), {&closed_}) != QueueStatus::kOk) return;
  }
}

void WorkerGateway::collectorLoop() {
  FrameReorderBuffer reorder;
  for (;;) {
    DecodeOutcome out;
    if (results_.Pop(out, {&closed_}) != QueueStatus::kOk) return;
    reorder.Put(std::move(out));
    while (auto ready = reorder.PopReady()) {
      // Checked before each release, so a close raised during a callback holds back the outcomes
      // already lined up.
      if (closed_.Raised()) return;
      (void)inFlight_.TryPop();
      if (ready->Frame) {
        deliver_(std::move(*ready->Frame));
      } else {
        fail_(ready->Err);
      }
    }
  }
}

}  // namespace vumo::msgchannel
