// TailBuffer: the newest bytes of a stream, at most `max` of them, and how many bytes the
// stream carried in all. Every bounded "last N bytes" the node keeps of a tool's output
// (a terminal session's tail, a pipe session's tail, standard error for a failure event,
// a usage probe's screen text) is one of these.
//
// The cut counts bytes, so the kept text may begin inside a multi-byte character or an
// escape sequence; a reader that shows it to a person trims that itself.
// Appending costs a constant amount per byte: the front is cut only once twice `max` bytes
// have gathered, so the buffer holds at most 2 * `max` bytes.
// Not safe for concurrent use: an owner that shares one between tasks guards it with its
// own lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vumo {

class TailBuffer {
 public:
  // Keeps at most `max` bytes; zero keeps nothing and only counts.
  explicit TailBuffer(size_t max) : max_(max) {}

  // Appends `s`; the oldest bytes beyond `max` are gone from then on.
  void Append(std::string_view s);
  // Drops everything kept; the bytes still count in Total.
  void Clear();

  // The newest `max` bytes (fewer while fewer came). Valid until the next Append or Clear.
  std::string_view View() const;
  std::string String() const { return std::string(View()); }
  // Every byte appended since the start, kept or not.
  size_t Total() const { return total_; }
  // The bytes appended but no longer kept: the stream offset at which View begins.
  size_t Dropped() const { return total_ - View().size(); }

 private:
  const size_t max_;
  size_t total_ = 0;
  std::string buf_;  // the newest bytes, in order; its last max_ are the tail
};

}  // namespace vumo
