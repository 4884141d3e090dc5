// What an OpenCode server's global event stream carries, apart from its transport: the
// data lines of the server-sent events, found in the pieces the HTTP client hands over,
// and the event each data line holds. Pure functions of the bytes, so that whatever a
// server sends can be tried against them alone.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vumo::adapters::cli {

// One decoded event of the stream: a bare envelope, or the payload of a global one.
struct opencodeEvent {
  std::string type;
  nlohmann::json properties;  // an object
};
// The event a data line carries, or nothing when it carries none.
std::optional<opencodeEvent> decodeOpencodeEvent(std::string_view data);

// The data lines of a server-sent event stream fed in pieces of any size. A line ends at
// "\r\n", "\n" or a lone "\r" (the "\n" of a pair split between two pieces ends nothing
// more); a line longer than `maxLine` bytes stops the reading. Only "data:" lines count:
// each one's text after the colon, trimmed, when not empty. Not safe for concurrent use.
class sseDataLines {
 public:
  using onData = std::function<bool(std::string_view data)>;
  explicit sseDataLines(size_t maxLine) : maxLine_(maxLine) {}

  // Reads `piece`, calling `f` with each data line it completes; false when `f` says
  // stop or a line is too long.
  bool feed(std::string_view piece, const onData& f);
  // At the end of the stream: a last line without its line end.
  bool finish(const onData& f);
  bool tooLong() const { return tooLong_; }

 private:
  bool line(std::string_view l, const onData& f);

  const size_t maxLine_;
  std::string buf_;
  bool afterCR_ = false;  // the last line ended with "\r"
  bool tooLong_ = false;
};

}  // namespace vumo::adapters::cli
