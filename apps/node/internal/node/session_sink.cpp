#include "apps/node/internal/node/session_sink.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "apps/node/internal/node/console.h"
#include "apps/node/internal/runtime/convert.h"
#include "packages/base/text.h"

namespace vumo::node {
namespace {

// The delta buffer a sink's message keeps between events: a streamed chunk's size and
// more, far below the longest line an agent tool may print.
constexpr size_t kKeptDelta = 64 * 1024;

bool IsTerminal(std::string_view type) {
  return type == runtime::kEventComplete || type == runtime::kEventError ||
         type == runtime::kEventCancelled;
}

// The terminal event that tells a recorded status.
std::string TerminalTypeOf(std::string_view status) {
  if (status == "completed") return runtime::kEventComplete;
  if (status == "failed") return runtime::kEventError;
  return runtime::kEventCancelled;
}

}  // namespace

sessionSink::sessionSink(transport::Sender& sess, std::ostream* out, std::string nodeID,
                         std::string sessionID, bool background, observability::RunMetrics* metrics)
    : sess_(sess),
      out_(out),
      metrics_(metrics),
      nodeID_(std::move(nodeID)),
      sessionID_(runtime::SessionOrDefault(sessionID)),
      background_(background) {}

Error sessionSink::Emit(const Context& ctx, const runtime::RuntimeEvent& ev) {
  if (out_ != nullptr) {
    auto [head, delta] = echoText(ev);
    WriteConsole(out_, head, delta);
  }
  runtime::FillRunEvent(ev, sessionID_, background_, nodeID_, wire_);
  Error err = sess_.Send(wire_);
  // One long text in a run leaves no buffer of its size behind for the rest of it.
  if (wire_.delta().capacity() > kKeptDelta) std::string().swap(*wire_.mutable_delta());
  if (!err && metrics_ != nullptr) metrics_->EventSent();
  return err;
}

Error runOutcomeSink::Emit(const Context& ctx, const runtime::RuntimeEvent& ev) {
  if (!IsTerminal(ev.type)) return inner_.Emit(ctx, ev);
  // The first terminal event is the run's outcome as its adapter saw it; never two.
  if (!terminal_) terminal_ = ev;
  return {};
}

void runOutcomeSink::Overrule(std::string_view status) {
  if (terminal_ && terminal_->type != TerminalTypeOf(status)) terminal_.reset();
}

Error runOutcomeSink::Finish(std::string_view status, const std::string& errorText) {
  if (!terminal_) {
    runtime::RuntimeEvent ev{.run_id = runID_,
                             .type = TerminalTypeOf(status),
                             .timestamp = std::chrono::system_clock::now()};
    if (ev.type == runtime::kEventError) ev.error = errorText;
    terminal_ = std::move(ev);
  }
  return inner_.Emit(Context::Background(), *terminal_);
}

std::string sessionSink::closeLine() { return streaming_ && !lineEnded_ ? "\n" : ""; }

std::pair<std::string, std::string_view> sessionSink::echoText(const runtime::RuntimeEvent& ev) {
  std::string text;
  const std::string& type = ev.type;
  if (type == runtime::kEventDelta) {
    if (ev.delta.empty()) return {};
    if (!streaming_) text = "[node-message] ";
    streaming_ = true;
    lineEnded_ = ev.delta.back() == '\n';
    return {std::move(text), ev.delta};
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
    return {
        fmt::format("[node-event] {} run_id={} detail={}\n", type, ev.run_id, Quote(ev.message)),
        {}};
  }
  streaming_ = false;
  lineEnded_ = true;
  return {std::move(text), {}};
}

}  // namespace vumo::node
