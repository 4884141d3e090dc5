// Test support: an event sink that keeps every event, can refuse one emission, and can
// run a hook after each accepted event (to cancel a run at a chosen point).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "apps/node/internal/runtime/adapter.h"

namespace vumo::adapters::httpclient {

class RecordingSink : public runtime::EventSink {
 public:
  Error Emit(const Context&, const runtime::RuntimeEvent& ev) override {
    if (static_cast<int>(events.size()) == fail_at) return Error::New("sink closed");
    events.push_back(ev);
    if (after_emit) after_emit(ev);
    return {};
  }

  // "type" or "type:delta" or "type:error" per event, in order.
  std::vector<std::string> Summary() const {
    std::vector<std::string> out;
    for (const auto& ev : events) {
      if (!ev.delta.empty()) {
        out.push_back(ev.type + ":" + ev.delta);
      } else if (!ev.error.empty()) {
        out.push_back(ev.type + ":" + ev.error);
      } else {
        out.push_back(ev.type);
      }
    }
    return out;
  }

  int fail_at = -1;  // index of the emission that fails
  std::function<void(const runtime::RuntimeEvent&)> after_emit;
  std::vector<runtime::RuntimeEvent> events;
};

}  // namespace vumo::adapters::httpclient
