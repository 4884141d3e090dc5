// The run events of the HTTP model adapters (Ollama, vLLM): every event carries the run's
// id and the time it was made.
#pragma once

#include <chrono>
#include <string>

#include "apps/node/internal/runtime/adapter.h"
#include "packages/base/text.h"

namespace vumo::adapters::httpclient {

inline runtime::RuntimeEvent newEvent(const std::string& runID, const char* type) {
  return {.run_id = runID, .type = type, .timestamp = std::chrono::system_clock::now()};
}

// Reports a failure as the run's last event. The sink's own failure cannot change the
// outcome, which the caller returns either way. Server text may be any bytes: it goes
// out as valid UTF-8.
inline void emitError(const Context& ctx, runtime::EventSink& sink, const std::string& runID,
                      const std::string& text) {
  runtime::RuntimeEvent ev = newEvent(runID, runtime::kEventError);
  ev.error = ToValidUTF8(text);
  (void)sink.Emit(ctx, ev);
}

}  // namespace vumo::adapters::httpclient
