// Waiting for a node started by an end-to-end test to take work (header only).
#pragma once

#include <thread>

#include "packages/base/signal.h"
#include "tests/testedge/fake_edge.h"

namespace vumo::e2e {

// Waits until the node registered as `node` serves: it answers a "transport_status"
// command itself once its handler is installed. Until then the session answers "handler
// not ready", or nothing at all before it has its listeners, so each probe waits at most
// `probeWait`. False when `wait` passes first.
inline bool WaitServing(testedge::FakeEdge& edge, size_t node, Duration wait,
                        Duration probeWait = std::chrono::milliseconds(250)) {
  if (!edge.WaitForRegistered(node, wait)) return false;
  vumo::NodeCommandRequest probe;
  probe.set_type(vumo::NODE_COMMAND_TYPE_TRANSPORT_STATUS);
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    auto reply = edge.SendCommand(probe, probeWait, node);
    if (reply.ok() && reply->error().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace vumo::e2e
