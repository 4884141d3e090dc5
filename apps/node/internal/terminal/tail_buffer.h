// TailBuffer: the newest bytes of a stream, at most `max` of them. The cut counts bytes,
// so the tail may begin inside a multi-byte character or an escape sequence.
// Safe for concurrent use.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace vumo::terminal {

class TailBuffer {
 public:
  explicit TailBuffer(size_t max) : max_(max) {}
  TailBuffer(const TailBuffer&) = delete;
  TailBuffer& operator=(const TailBuffer&) = delete;

  // Appends `s`, then drops the oldest bytes beyond `max`.
  void Append(std::string_view s);
  // A copy of the bytes kept.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  const size_t max_;
};

}  // namespace vumo::terminal
