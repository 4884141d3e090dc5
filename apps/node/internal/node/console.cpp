#include "apps/node/internal/node/console.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <streambuf>
#include <typeinfo>

#include "packages/base/text.h"
#include "packages/base/timer.h"

namespace vumo::node {
namespace {

using nlohmann::json;

std::mutex& ConsoleMutex() {
  static std::mutex mu;
  return mu;
}

void AppendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Shortest round-trip digits, in fixed form for magnitudes in [1e-6, 1e21) and in
// exponent form with at least one exponent digit outside it.
bool AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  const double abs = std::fabs(d);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // "1e-07" reads "1e-7": exponents keep no leading zero.
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
  return true;
}

void AppendString(std::string& out, const std::string& s) {
  const std::string quoted = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  for (size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < quoted.size() && quoted[i + 1] == '\x80' &&
               (quoted[i + 2] == '\xA8' || quoted[i + 2] == '\xA9')) {
      out += quoted[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

bool AppendValue(std::string& out, const json& v, int depth) {
  switch (v.type()) {
    case json::value_t::null:
      out += "null";
      return true;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return true;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return true;
    case json::value_t::number_float:
      return AppendNumber(out, v.get<double>());
    case json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return true;
    case json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return true;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        AppendIndent(out, depth + 1);
        if (!AppendValue(out, item, depth + 1)) return false;
      }
      AppendIndent(out, depth);
      out += ']';
      return true;
    }
    case json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return true;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendIndent(out, depth + 1);
        AppendString(out, key);
        out += ": ";
        if (!AppendValue(out, item, depth + 1)) return false;
      }
      AppendIndent(out, depth);
      out += '}';
      return true;
    }
    default:  // binary and discarded values have no JSON form
      return false;
  }
}

}  // namespace

// Text gathered between writes; a flush inside the window only arms the timer.
class ConsoleStream::Buffer : public std::streambuf {
 public:
  Buffer(int fd, Duration window) : fd_(fd), window_(window), timer_([this] { writeDue(); }) {}
  ~Buffer() override { WriteOut(); }  // timer_ goes first (declared last) and joins its thread

  void WriteOut() {
    std::lock_guard lock(mu_);
    writePending();
  }

  // Both pieces and a flush under one lock: a streamed delta costs one lock, not one per
  // piece and one for the flush as through the stream's interface.
  void Put(std::string_view text, std::string_view more) {
    std::lock_guard lock(mu_);
    pending_.append(text);
    pending_.append(more);
    if (pending_.size() >= kMaxPending) {
      writePending();
    } else {
      flushPending();
    }
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mu_);
    pending_.append(s, static_cast<size_t>(n));
    if (pending_.size() >= kMaxPending) writePending();
    return n;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

  int sync() override {
    std::lock_guard lock(mu_);
    flushPending();
    return 0;
  }

 private:
  static constexpr size_t kMaxPending = 64 * 1024;

  // REQUIRES: mu_ held. Writes now after a quiet window, otherwise arms the timer.
  void flushPending() {
    if (pending_.empty() || armed_) return;
    const Clock::time_point now = Clock::now();
    if (!lastWrite_ || now - *lastWrite_ >= window_) {
      writePending();
    } else {
      armed_ = true;
      timer_.Reset(*lastWrite_ + window_ - now);
    }
  }

  void writeDue() {
    std::lock_guard lock(mu_);
    armed_ = false;
    writePending();
  }

  // REQUIRES: mu_ held. A console that cannot be written (closed, or a full disk behind
  // a redirection) loses the text rather than holding up the runs that echo to it.
  void writePending() {
    size_t off = 0;
    while (off < pending_.size()) {
      const ssize_t n = ::write(fd_, pending_.data() + off, pending_.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd_, POLLOUT, 0};  // a non-blocking descriptor: wait as a blocking one would
        (void)::poll(&p, 1, -1);
      } else {
        break;
      }
    }
    pending_.clear();
    if (pending_.capacity() > kMaxPending) std::string().swap(pending_);
    lastWrite_ = Clock::now();
  }

  const int fd_;
  const Duration window_;
  std::mutex mu_;
  std::string pending_;
  // Empty until the first write. Not an epoch time point: the steady clock counts from
  // boot, so on a machine up for less than one window the epoch would read as "just
  // written" and hold back the first line.
  std::optional<Clock::time_point> lastWrite_;
  bool armed_ = false;
  OneShotTimer timer_;
};

ConsoleStream::ConsoleStream(int fd, Duration window)
    : std::ostream(nullptr), buf_(std::make_unique<Buffer>(fd, window)) {
  rdbuf(buf_.get());
}

ConsoleStream::~ConsoleStream() { buf_->WriteOut(); }

void ConsoleStream::WriteOut() { buf_->WriteOut(); }

void ConsoleStream::Write(std::string_view text, std::string_view more) { buf_->Put(text, more); }

namespace {
std::atomic<ConsoleStream*> standardConsole{nullptr};
}  // namespace

std::ostream& StandardConsole() {
  static ConsoleStream* const console = [] {
    auto* c = new ConsoleStream(STDOUT_FILENO);  // never destroyed: see the header
    standardConsole.store(c);
    return c;
  }();
  return *console;
}

void FlushStandardConsole() {
  if (ConsoleStream* c = standardConsole.load()) c->WriteOut();
}

void WriteConsole(std::ostream* out, std::string_view text, std::string_view more) {
  if (out == nullptr || (text.empty() && more.empty())) return;
  std::lock_guard lock(ConsoleMutex());
  // A type comparison rather than a cast through the hierarchy: this runs for every
  // streamed delta, and ConsoleStream is final.
  if (typeid(*out) == typeid(ConsoleStream)) {
    static_cast<ConsoleStream*>(out)->Write(text, more);
    return;
  }
  for (std::string_view piece : {text, more}) {
    if (!piece.empty()) out->write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  out->flush();
}

void PrintTaggedMessage(std::ostream* out, std::string_view tag, std::string_view message) {
  if (out == nullptr) return;
  std::string_view trimmed = TrimSpace(message);
  std::string line = "[";
  line += tag;
  line += "] ";
  line += trimmed.empty() ? std::string_view("<empty>") : trimmed;
  line += '\n';
  WriteConsole(out, line);
}

void EchoEdgeMessage(std::ostream* out, const std::optional<runtime::ValueMap>& input) {
  if (out == nullptr) return;
  if (!input) {
    PrintTaggedMessage(out, "edge-message", "");
    return;
  }
  auto prompt = input->find("prompt");
  if (prompt != input->end() && prompt->is_string()) {
    PrintTaggedMessage(out, "edge-message", prompt->get_ref<const std::string&>());
    return;
  }
  if (auto encoded = IndentedJSON(*input)) {
    WriteConsole(out, "[edge-message]\n" + *encoded + "\n");
    return;
  }
  PrintTaggedMessage(out, "edge-message", FormatValue(*input));
}

std::optional<std::string> IndentedJSON(const runtime::ValueMap& value) {
  std::string out;
  if (!AppendValue(out, value, 0)) return std::nullopt;
  return out;
}

}  // namespace vumo::node
