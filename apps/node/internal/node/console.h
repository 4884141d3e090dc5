// The operator console: the node's standard output, where runs' inputs and events are
// echoed as tagged lines ("[edge-message]", "[node-message]", "[node-event]").
//
// The console is shared by all runs and by other console writers. Each call below writes
// its text with one write under one process-wide lock, so pieces never tear; lines of
// concurrent runs may still interleave, line by line or inside a streaming line. Every
// function accepts a null stream and then writes nothing.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "apps/node/internal/runtime/records.h"
#include "packages/base/signal.h"

namespace vumo::node {

// The node's standard output as a console stream. A flush writes at once when the console
// has been quiet for a coalescing window; flushes that follow within the window are
// gathered and written together at its end. A streamed answer then shows as it comes
// (nothing waits longer than the window) without one system call per delta, which would
// cost more than sending the delta to the edge. Pending text is written at the latest
// when 64 KiB have gathered. The stream lives as long as the process, since runs still
// executing at exit may write to it.
std::ostream& StandardConsole();

// Writes what StandardConsole holds now, before the process ends.
void FlushStandardConsole();

// The coalescing console over any descriptor; StandardConsole is one over descriptor 1.
// Thread-safe. The destructor writes what is pending; the descriptor stays open.
class ConsoleStream final : public std::ostream {
 public:
  static constexpr Duration kDefaultWindow = std::chrono::milliseconds(10);

  explicit ConsoleStream(int fd, Duration window = kDefaultWindow);
  ~ConsoleStream() override;
  ConsoleStream(const ConsoleStream&) = delete;
  ConsoleStream& operator=(const ConsoleStream&) = delete;

  // Writes everything pending now, whatever the window.
  void WriteOut();
  // Appends `text` and `more` and flushes, in one piece: WriteConsole on this stream.
  void Write(std::string_view text, std::string_view more);

 private:
  class Buffer;
  std::unique_ptr<Buffer> buf_;
};

// Writes `text`, then `more`, to `out` in one piece and flushes it, so an operator
// following the console sees each piece at once (within the window of a ConsoleStream).
void WriteConsole(std::ostream* out, std::string_view text, std::string_view more = {});

// "[tag] message\n" with the message trimmed of white space at both ends, or
// "[tag] <empty>\n" when nothing is left.
void PrintTaggedMessage(std::ostream* out, std::string_view tag, std::string_view message);

// Echoes a run's input: its string "prompt" as the tagged message "edge-message"; any
// other input as "[edge-message]\n" and the input as indented JSON; an absent input as
// an empty "edge-message".
void EchoEdgeMessage(std::ostream* out, const std::optional<runtime::ValueMap>& input);

// The indented JSON of the console echo: two-space indentation, object keys in ascending
// byte order, numbers in their shortest form ("3", "0.5", "1e+21", "1e-7"), and <, >, &
// (with U+2028 and U+2029) written as \u escapes so the text is safe to paste into a
// page. None when a number is not finite, which JSON cannot represent.
std::optional<std::string> IndentedJSON(const runtime::ValueMap& value);

}  // namespace vumo::node
