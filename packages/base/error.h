// Error: the outcome of an operation as a value. Empty means success; otherwise it holds
// one line of text and, optionally, the cause it wraps. Errors are cheap to copy (a
// shared immutable node) and safe to share between threads.
//
// Sentinels are ordinary errors made once (`Error::New`) and compared by identity
// through the wrap chain with `Is`, so "run cancelled" wrapped in "cli adapter: ..."
// is still recognised as `ErrRunCancelled`.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vumo {

class Error {
 public:
  // Success.
  Error() = default;

  // A leaf error with the given text. Each call makes a distinct identity, so a
  // sentinel is an `Error::New` kept in a static.
  static Error New(std::string text) {
    return Error(std::make_shared<Node>(Node{std::move(text), nullptr}));
  }

  // An error whose text is `text` and whose cause is `cause`. The text is complete as
  // given (callers put the cause's text where the message wants it).
  static Error WithCause(std::string text, Error cause) {
    return Error(std::make_shared<Node>(Node{std::move(text), std::move(cause.node_)}));
  }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when failed

  // The full one-line text; empty for success.
  const std::string& message() const {
    static const std::string empty;
    return node_ ? node_->text : empty;
  }
  // The wrapped cause, or success when there is none.
  Error cause() const { return node_ ? Error(node_->cause) : Error(); }

  // True when `target` is this error or any error in its cause chain (by identity).
  bool Is(const Error& target) const {
    if (!target.node_) return !node_;
    for (const Node* n = node_.get(); n; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// "prefix: cause" wrapping `cause` (the %w at the end of most messages).
inline Error Wrap(const Error& cause, std::string_view prefix) {
  return Error::WithCause(std::string(prefix) + ": " + cause.message(), cause);
}

// A leaf error from a format string: Errorf("packet size {} exceeds max {}", n, max).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// A wrapping error from a format string whose text already contains the cause where the
// message wants it: Wrapf(err, "transport: invalid port {}: {}", Quote(p), err.message()).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::WithCause(fmt::format(f, std::forward<Args>(args)...), cause);
}

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Sentinels shared across the node. Their texts are what peers and operators read.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"

}  // namespace vumo

template <>
struct fmt::formatter<vumo::Error> : fmt::formatter<std::string_view> {
  auto format(const vumo::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
