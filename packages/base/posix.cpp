/*
 * Closes a held descriptor on replacement or destruction, and words errno values for messages.
 */
#include "packages/base/posix.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

namespace vumo {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this check, a self-move would close the descriptor yet keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ErrnoText(int errnum) {
  const char* d = strerrordesc_np(errnum);  // unlike strerror, never a shared buffer
  // An unknown number has no description: 9999 gives "errno 9999".
  std::string text = d ? d : fmt::format("errno {}", errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace vumo
