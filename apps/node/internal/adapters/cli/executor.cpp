// The helpers every executor shares: the reason of a "cancelled" event and the test for a
// descriptor closed on purpose.
#include "apps/node/internal/adapters/cli/executor.h"

namespace vumo::adapters::cli {

std::string cancelEventForContext(const Error& err) {
  if (err.Is(ErrDeadlineExceeded())) return "timeout";
  if (err.Is(ErrCanceled())) return "user-cancel";
  return "context-done";
}

const Error& ErrFileClosed() {
  static const Error e = Error::New("file already closed");
  return e;
}

bool isAlreadyClosedError(const Error& err) {
  if (!err) return false;
  if (err.Is(ErrFileClosed())) return true;
  const std::string& text = err.message();
  return text.find("file already closed") != std::string::npos ||
         text.find("use of closed file") != std::string::npos;
}

}  // namespace vumo::adapters::cli
