// The bounded tail of a stream: the newest bytes, trimmed in batches.
#include "packages/base/tail_buffer.h"

namespace vumo {

void TailBuffer::Append(std::string_view s) {
  total_ += s.size();
  if (max_ == 0) return;
  if (s.size() >= max_) {
    buf_.assign(s.substr(s.size() - max_));
    return;
  }
  buf_.append(s);
  if (buf_.size() > 2 * max_) buf_.erase(0, buf_.size() - max_);
}

void TailBuffer::Clear() { buf_.clear(); }

std::string_view TailBuffer::View() const {
  std::string_view v = buf_;
  return v.size() > max_ ? v.substr(v.size() - max_) : v;
}

}  // namespace vumo
