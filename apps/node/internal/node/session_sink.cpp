#include "apps/node/internal/node/session_sink.h"

#include <fmt/format.h>

#include <utility>

#include "apps/node/internal/node/console.h"
#include "apps/node/internal/runtime/convert.h"
#include "packages/base/text.h"

namespace vumo::node {

sessionSink::sessionSink(transport::Sender& sess, std::ostream* out, std::string nodeID,
                         std::string sessionID, bool background, observability::RunMetrics* metrics)
    : sess_(sess),
      out_(out),
      metrics_(metrics),
      nodeID_(std::move(nodeID)),
      sessionID_(std::move(sessionID)),
      background_(background) {}

Error sessionSink::Emit(const Context& ctx, const runtime::RuntimeEvent& ev) {
  if (out_ != nullptr) WriteConsole(out_, echoText(ev));
  Error err = sess_.Send(runtime::RunEventFromRuntimeEvent(ev, sessionID_, background_, nodeID_));
  if (!err && metrics_ != nullptr) metrics_->EventSent();
  return err;
}

std::string sessionSink::closeLine() { return streaming_ && !lineEnded_ ? "\n" : ""; }

std::string sessionSink::echoText(const runtime::RuntimeEvent& ev) {
  std::string text;
  const std::string& type = ev.type;
  if (type == runtime::kEventDelta) {
    if (ev.delta.empty()) return text;
    if (!streaming_) text = "[node-message] ";
    text += ev.delta;
    streaming_ = true;
    lineEnded_ = ev.delta.back() == '\n';
    return text;
  }
  if (type == runtime::kEventStart) {
    text = fmt::format("[node-event] start run_id={}\n", ev.run_id);
  } else if (type == runtime::kEventError) {
    text = closeLine() +
           fmt::format("[node-event] error run_id={} detail={}\n", ev.run_id, Quote(ev.error));
  } else if (type == runtime::kEventComplete) {
    text = closeLine() +
           fmt::format("[node-event] complete run_id={} detail={}\n", ev.run_id, Quote(ev.message));
  } else if (type == runtime::kEventCancelled) {
    text = closeLine() + fmt::format("[node-event] cancelled run_id={}\n", ev.run_id);
  } else {
    // Other types pass through without touching an open streamed line.
    return fmt::format("[node-event] {} run_id={} detail={}\n", type, ev.run_id, Quote(ev.message));
  }
  streaming_ = false;
  lineEnded_ = true;
  return text;
}

}  // namespace vumo::node
