// Small pieces for working with the operating system directly: an owning file descriptor
// and the system's text for an errno value.
#pragma once

#include <string>
#include <utility>

namespace vumo {

// Sole owner of a file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now, if there is one.
  void reset() { *this = UniqueFd(); }

 private:
  int fd_ = -1;
};

// The system's description of an errno value in the lower-case form operators know from
// other tools ("connection refused", "no such file or directory"). Thread-safe.
std::string ErrnoText(int errnum);

}  // namespace vumo
