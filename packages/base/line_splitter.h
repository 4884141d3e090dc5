// LineSplitter: the lines of a stream that arrives in chunks of any size, for every reader
// of a tool's line-by-line output (JSON lines, a pipe session, a server's log, the marker
// lines of a persistent session).
//
// A line ends at "\n". Each line comes without its "\n" and without one "\r" at its end,
// so "\r\n" ends a line as well; this holds for pieces and a last line too. A stream
// whose lone "\r" ends a line as well (server-sent events) says so with Ends::kAlsoCR:
// there "\r\n" is one line end even when a chunk ends between its two bytes. An unfinished
// line is held between chunks, at most `max` bytes of it; a line longer than that is
// over-long, and the owner chooses what becomes of it (`Overlong`). A line that lies
// whole inside one chunk is not copied, and a buffer that one long line grew past
// kKeptRoom is given back once that line is done with, so a reader that met one long line
// does not keep its size for the rest of the stream.
//
// Use: Feed a chunk, then call Next until it returns nothing; at the end of the stream,
// Finish gives the last line when it had no "\n". A text that is whole already (a
// rendered screen, a cleaned tail) goes through SplitLines.
// LineSplitter is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vumo {

class LineSplitter {
 public:
  enum class Overlong {
    // The stream ends at the over-long line: nothing more comes out and TooLong holds.
    kStop,
    // The over-long line is dropped whole; the lines after it come out as usual.
    kSkip,
    // The line comes out in pieces of `max` bytes, each as soon as it is full (so a line
    // of exactly `max` bytes is followed by an empty one where its "\n" comes).
    kSplit,
    // The unfinished line held between chunks keeps only its newest `max` bytes; a line
    // comes out as what was held plus its part in the chunk that ends it.
    kKeepEnd,
  };

  enum class Ends {
    kNewline,  // "\n" ends a line
    kAlsoCR,   // "\n", "\r\n" or a lone "\r" ends a line
  };

  // The room the held and joined lines keep between lines.
  static constexpr size_t kKeptRoom = 64 * 1024;

  // `max` is at least 1 with kSplit (a piece holds something).
  LineSplitter(size_t max, Overlong overlong, Ends ends = Ends::kNewline)
      : max_(overlong == Overlong::kSplit && max == 0 ? 1 : max),
        overlong_(overlong),
        ends_(ends) {}

  // Takes the next chunk. `chunk` must stay valid until Next returns nothing, and the
  // previous chunk must have been read to its end (or the reading given up).
  void Feed(std::string_view chunk) { rest_ = chunk; }
  // The next line the chunks complete, or nothing once the chunk is used up (its
  // unfinished line held) or the stream stopped. Valid until the next call.
  std::optional<std::string_view> Next();
  // At the end of the stream: the held line when it is not empty (nor dropped, nor
  // over-long). Valid until the next call.
  std::optional<std::string_view> Finish();

  // Whether the stream stopped at an over-long line (kStop).
  bool TooLong() const { return tooLong_; }
  // The bytes of the unfinished line held now.
  size_t Held() const { return held_.size(); }

 private:
  std::string_view joined(std::string_view part);
  // Give back the room of a buffer grown past kKeptRoom.
  void releaseJoined();
  void dropHeld();

  const size_t max_;
  const Overlong overlong_;
  const Ends ends_;
  std::string_view rest_;  // what Next has not read of the chunk fed
  std::string held_;       // the unfinished line's bytes from earlier chunks
  std::string line_;       // a line joined from held_ and a chunk, while it is handed out
  bool skipping_ = false;  // kSkip: inside an over-long line, up to its "\n"
  bool afterCR_ = false;   // kAlsoCR: the last line ended at a "\r"; a "\n" next ends nothing
  bool tooLong_ = false;
};

// The lines of a whole text split at "\n", kept as they are ("\r" included); the last
// line is what follows the last "\n", so "a\n" gives "a" and "", and "" gives "".
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace vumo
