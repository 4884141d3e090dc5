// The JSON-lines emitters: each turns one line of an agent tool's JSON output into at most
// one run event. They are stateless (a line never depends on an earlier one) and safe for
// concurrent use; `jsonEmitters` is built once and only read.
//
// Every emitter decodes the line as one JSON object and reads only the keys its format
// names, each with one expected JSON type (absent or null reads as empty). A line that is
// not an object, or where a named key holds another type, gives no event; so does a line
// whose type the format does not know.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "apps/node/internal/runtime/records.h"

namespace vumo::adapters::cli {

class lineEmitter {
 public:
  virtual ~lineEmitter() = default;
  // The event for one trimmed line that begins with "{", if any. Only "delta" and "error"
  // events come out; RunID and Timestamp are left for the caller.
  virtual std::optional<runtime::RuntimeEvent> Emit(std::string_view line) const = 0;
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
