// What an OpenCode server's global event stream carries, apart from its transport: the
// data lines of the server-sent events, found in the pieces the HTTP client hands over,
// the event each data line holds, and the kinds of the parts a run's events name. Pure
// functions of the bytes, so that whatever a server sends can be tried against them alone.
//
// Memory per run stays within a few tens of KiB between lines whatever a server sends: a
// line may take about twice its length while it is read, and every buffer grown past a
// small size by one long line is given back before the next (a run once kept about
// 120 MiB after 28 lines just under 4 MiB).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "packages/base/line_splitter.h"

namespace vumo::adapters::cli {

// A token record: "input" and "output", each a JSON number truncated toward zero, 0 for
// anything else. (Outside the event, so that it is a complete type where the event's
// optional members need it.)
struct opencodeTokenCounts {
  int64_t input = 0, output = 0;
};

// One event of the stream (a bare envelope, or the payload of a global one) with the
// members of its "properties" that the node acts on. Each reads as a decoded document
// would show it, a repeated key's last value winning: a string member is empty when
// absent or of another JSON type, and the members of an object member are empty when it
// is absent or not an object.
struct opencodeEvent {
  using tokenCounts = opencodeTokenCounts;
  struct partInfo {
    std::string id, sessionID, type, text;
    std::optional<tokenCounts> tokens;  // "tokens" when it is an object
  };

  std::string type;  // never empty nor "sync"
  std::string sessionID;
  std::string status;  // "status" when a string, else the "type" of a "status" object
  std::string field, partID, delta;
  std::string id, permissionID;
  std::string message;
  std::string errorName, errorDataMessage;  // "error"'s "name", and its "data"'s "message"
  partInfo part;
  std::optional<tokenCounts> tokens;  // "tokens" when it is an object
};

// Reads the event each data line carries, in one pass of the JSON parser over the line:
// no document is built, only the members an event has are kept; their room is used again
// for the next line, up to a small size (a long member's is given back). Not safe for
// concurrent use.
class opencodeEventReader {
 public:
  // The event `data` carries, valid until the next call; null when it carries none: the
  // line is not one JSON object, or neither it nor its "payload" object is an envelope
  // (a non-empty "type" other than "sync", and "properties" an object, null or absent).
  opencodeEvent* read(std::string_view data);

 private:
  opencodeEvent line_, payload_;
};

// The parts of a run that are not text (reasoning, tools, steps), by part id: a text delta
// for one of them is not the answer. Text parts need no entry, since a part never named
// counts as text. At most kMaxParts ids of at most kMaxIDBytes are kept, the oldest going
// first: a server's ids are short, and a delta for a part long past is unlikely; an id
// longer than that is not kept. Not safe for concurrent use.
class opencodePartKinds {
 public:
  static constexpr size_t kMaxParts = 256;
  static constexpr size_t kMaxIDBytes = 128;

  // A part's type as its latest update gives it.
  void note(std::string_view id, std::string_view type);
  // Whether a part is known not to be text.
  bool notText(std::string_view id) const;
  size_t size() const { return ids_.size(); }

 private:
  // Each kept id with the number it was noted under, and the same ids by number, so the
  // oldest is the first of byAge_.
  std::map<std::string, uint64_t, std::less<>> ids_;
  std::map<uint64_t, const std::string*> byAge_;
  uint64_t next_ = 0;
};

// The data lines of a server-sent event stream fed in pieces of any size. A line ends at
// "\r\n", "\n" or a lone "\r" (the "\n" of a pair split between two pieces ends nothing
// more); a line longer than `maxLine` bytes stops the reading. Only "data:" lines count:
// each one's text after the colon, trimmed, when not empty. Not safe for concurrent use.
class sseDataLines {
 public:
  using onData = std::function<bool(std::string_view data)>;
  explicit sseDataLines(size_t maxLine)
      : split_(maxLine, LineSplitter::Overlong::kStop, LineSplitter::Ends::kAlsoCR) {}

  // Reads `piece`, calling `f` with each data line it completes; false when `f` says
  // stop or a line is too long.
  bool feed(std::string_view piece, const onData& f);
  // At the end of the stream: a last line without its line end.
  bool finish(const onData& f);
  bool tooLong() const { return split_.TooLong(); }

 private:
  bool line(std::string_view l, const onData& f);

  LineSplitter split_;
};

}  // namespace vumo::adapters::cli
