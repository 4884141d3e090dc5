// The JSON-lines emitters: each turns one line of an agent tool's JSON output into at most
// one run event. They are stateless (a line never depends on an earlier one) and safe for
// concurrent use; `jsonEmitters` is built once and only read.
//
// Every emitter decodes the line as one JSON object and reads only the keys its format
// names, each with one expected JSON type (absent or null reads as empty). A line that is
// not an object, or where a named key holds another type, gives no event; so does a line
// whose type the format does not know.
//
// A run's outcome is decided once, at its end, so error lines are not streamed: each says
// whether it is the tool's final word on the run or a notice it may still recover from
// (a retry, a warning), and the one-shot runner turns the last word into the run's one
// terminal event and its result alike (oneshot.h).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apps/node/internal/runtime/records.h"

namespace vumo::adapters::cli {

// What a line says of the run's outcome.
enum class lineOutcome {
  none,       // nothing
  notice,     // an error the tool may recover from: a later answer or success outweighs it
  failed,     // the tool's verdict: the run failed
  succeeded,  // the tool's verdict: the run succeeded
};

// What one line gives: at most one event, and its word on the outcome. An "error" event
// comes only with `notice` or `failed`; a verdict of success comes without an event.
struct emittedLine {
  std::optional<runtime::RuntimeEvent> event;  // "delta" or "error"
  lineOutcome outcome = lineOutcome::none;
};

class lineEmitter {
 public:
  virtual ~lineEmitter() = default;
  // What one trimmed line that begins with "{" gives. RunID and Timestamp are left for
  // the caller.
  virtual emittedLine Emit(std::string_view line) const = 0;
  virtual std::string_view Name() const = 0;
};

struct registeredEmitter {
  const lineEmitter* emitter;
  size_t scanBufMax;  // the longest line the format accepts, in bytes
};

// By exact `output_format`: "stream-json", "claude-json", "codex-json", "opencode-json",
// "cline-json". Any other format (the empty one too) forwards raw output.
const std::map<std::string, registeredEmitter, std::less<>>& jsonEmitters();

// Collapses every run of white space into one space and trims the ends; a text longer
// than `limit` bytes becomes its first `limit - 3` bytes and "...".
std::string shortenText(std::string_view s, size_t limit = 180);

}  // namespace vumo::adapters::cli
