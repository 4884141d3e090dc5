// The node's own notices about its edge link, in the edge's vumo.EdgeNodeEvent form,
// and the random identifiers they carry.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "vumo/runtime.pb.h"

namespace vumo::events {

// A random version-4 UUID in its standard text form (8-4-4-4-12 lower-case hex digits).
// Safe for concurrent use.
std::string NewUUID();

// A new EdgeNodeEvent with a fresh event id and the current wall-clock time in
// nanoseconds since the Unix epoch; the other fields are copied from the arguments.
// A null `metadata` leaves the event's metadata absent.
vumo::EdgeNodeEvent NewEdgeNodeEvent(std::string_view source, std::string_view type,
                                     std::string_view node_id, std::string_view alias,
                                     std::string_view reason,
                                     const std::map<std::string, std::string>* metadata);

}  // namespace vumo::events
