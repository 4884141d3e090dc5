// sessionSink: the EventSink of one admitted run. Each event is echoed on the console in
// a compact form and then sent to the edge as a vumo.RunEvent stamped with the node id,
// the run's session id and its background flag.
//
// A sink lives exactly as long as its run. It takes no lock: the adapter calls Emit for
// one run from one task at a time. Console writes go through WriteConsole, so concurrent
// runs never tear each other's pieces.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "apps/node/internal/runtime/adapter.h"
#include "apps/node/internal/runtime/run_cost.h"
#include "apps/node/internal/transport/handler.h"
#include "packages/observability/run_metrics.h"
#include "vumo/runtime.pb.h"

namespace vumo::node {

class sessionSink : public runtime::EventSink {
 public:
  // `sess` must outlive the sink; `out` is the console, or null for no echo. `sessionID`
  // is already "default" when the request named none. `metrics` counts the events sent,
  // or is null for none; it must outlive the sink.
  sessionSink(transport::Sender& sess, std::ostream* out, std::string nodeID, std::string sessionID,
              bool background, observability::RunMetrics* metrics);

  // Echoes `ev`, then sends it; returns the send's error (for example "not connected"
  // once the link is lost; the echo has happened all the same).
  Error Emit(const Context& ctx, const runtime::RuntimeEvent& ev) override;

 private:
  // The console text of `ev` (possibly empty) as a head and the event's delta text,
  // updating the line state; the delta is echoed as it is, without a copy.
  std::pair<std::string, std::string_view> echoText(const runtime::RuntimeEvent& ev);
  // A line feed when a streamed line is open and did not end with one.
  std::string closeLine();

  transport::Sender& sess_;
  std::ostream* const out_;
  observability::RunMetrics* const metrics_;
  const std::string nodeID_;
  const std::string sessionID_;
  const bool background_;
  bool streaming_ = false;  // a "[node-message] " line was opened by delta text
  bool lineEnded_ = false;  // the last delta text written ended with a line feed
  vumo::RunEvent wire_;     // the message each event is written into, reused
};

// runOutcomeSink: the sink an adapter emits into, in front of the run's sessionSink. It
// holds back the run's terminal event ("complete", "error" or "cancelled") until the run
// body calls Finish, which happens once the run's history row is final and its permits
// are back: an edge that sends the next run the moment one ends then finds the room it
// was promised. Finish sends the held event, or, for an adapter that ended without one,
// an event matching the recorded status, so every admitted run ends in exactly one
// terminal event; a second terminal event from the adapter is dropped.
//
// Same thread rules as sessionSink: Emit from one task at a time, then Finish once.
class runOutcomeSink : public runtime::EventSink {
 public:
  runOutcomeSink(sessionSink& inner, std::string runID) : inner_(inner), runID_(std::move(runID)) {}

  // Forwards every event but a terminal one, which is kept for Finish.
  Error Emit(const Context& ctx, const runtime::RuntimeEvent& ev) override;

  // Drops a held terminal event that does not tell `status` ("completed", "cancelled",
  // "failed"), for an outcome the node decided over the adapter's (its stop), so that
  // Finish tells the edge what the history says.
  void Overrule(std::string_view status);

  // What the run cost, as the terminal event the adapter emitted says (usage and
  // metadata); nothing known when it emitted none.
  runtime::RunCost Cost() const {
    return terminal_ ? runtime::RunCostOf(*terminal_) : runtime::RunCost{};
  }

  // Sends the run's one terminal event: the held one, or one made from the recorded
  // `status` ("completed", "cancelled", "failed" with `errorText`). The send's error.
  Error Finish(std::string_view status, const std::string& errorText);

 private:
  sessionSink& inner_;
  const std::string runID_;
  std::optional<runtime::RuntimeEvent> terminal_;
};

}  // namespace vumo::node
