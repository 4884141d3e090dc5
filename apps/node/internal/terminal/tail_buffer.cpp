/*
 * Keeps a stream's tail in one string, with a mutex held for each append and copy.
 */
#include "apps/node/internal/terminal/tail_buffer.h"

namespace vumo::terminal {

void TailBuffer::Append(std::string_view s) {
  std::lock_guard lock(mu_);
  // Such an append alone fills the limit, so nothing held before survives.
  if (s.size() >= max_) {
    buf_.assign(s.substr(s.size() - max_));
    return;
  }
  buf_.append(s);
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string TailBuffer::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

}  // namespace vumo::terminal
