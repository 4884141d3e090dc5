/*
 * Builds the console line for an edge notice as one finished string, then hands it to the console
 * writer. The transport details are gathered before the event type picks the wording, so both
 * forms carry them.
 */
#include "apps/node/internal/bootstrap/edge_event.h"

#include <fmt/format.h>

#include "apps/node/internal/node/console.h"
#include "packages/base/text.h"

namespace vumo::bootstrap {

namespace {

// The leading space lets each piece directly follow the quoted reason; an absent or empty entry
// leaves `detail` unchanged.
void appendDetail(std::string& detail, const vumo::EdgeNodeEvent& event, const std::string& key) {
  auto it = event.metadata().find(key);
  if (it == event.metadata().end() || it->second.empty()) return;
  detail += fmt::format(" {}={}", key, Quote(it->second));
}

}  // namespace

std::string edgeEventLine(const vumo::EdgeNodeEvent& event) {
  std::string detail;
  appendDetail(detail, event, "transport_close_reason");
  appendDetail(detail, event, "transport_close_error");
  if (event.type() == "edge.disconnected") {
    return fmt::format("[edge-event] disconnected reason={}{}\n", Quote(event.reason()), detail);
  }
  return fmt::format("[edge-event] {} reason={}{}\n", event.type(), Quote(event.reason()), detail);
}

void printEdgeEvent(std::ostream* out, const vumo::EdgeNodeEvent& event) {
  node::WriteConsole(out, edgeEventLine(event));
}

}  // namespace vumo::bootstrap
