// The edge event printer: the console line of an edge notice, or of the node's own
// "edge.disconnected" notice when the link ends.
#pragma once

#include <ostream>
#include <string>

#include "vumo/runtime.pb.h"

namespace vumo::bootstrap {

// "[edge-event] disconnected reason=%q%s\n" for "edge.disconnected", otherwise
// "[edge-event] %s reason=%q%s\n" with the type; the detail adds
// " transport_close_reason=%q" and " transport_close_error=%q" for the metadata entries
// that are present and not empty.
std::string edgeEventLine(const vumo::EdgeNodeEvent& event);

// Writes the event's line to the console in one piece (null: nothing).
void printEdgeEvent(std::ostream* out, const vumo::EdgeNodeEvent& event);

}  // namespace vumo::bootstrap
