// The errors of the session table, shared by every executor that holds one.
#include "apps/node/internal/adapters/cli/session_table.h"

#include "packages/base/text.h"

namespace vumo::adapters::cli {

Error missingSessionError(const std::string& missing, const sessionKey& key) {
  return Errorf("cli adapter: {} for target {} session {}", missing, Quote(key.target),
                Quote(key.sessionID));
}

Error stoppedDuringStartError(const sessionKey& key) {
  return Errorf("cli adapter: sessions stopped while target {} started", Quote(key.target));
}

}  // namespace vumo::adapters::cli
