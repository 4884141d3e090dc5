/*
 * Small helpers for the records; the function-local statics give callers one lasting object to
 * refer to.
 */
#include "apps/node/internal/runtime/records.h"

namespace vumo::runtime {

std::string SessionOrDefault(std::string_view session_id) {
  return session_id.empty() ? std::string(kDefaultSession) : std::string(session_id);
}

const ValueMap& MapOrEmpty(const std::optional<ValueMap>& m) {
  static const ValueMap empty = ValueMap::object();
  // A present map is returned by reference into `m`, so the result must not outlive it.
  return m ? *m : empty;
}

int64_t UnixNanos(Timestamp t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

const Error& ErrRunCancelled() {
  static const Error e = Error::New("run cancelled");
  return e;
}

}  // namespace vumo::runtime
