#include "packages/observability/pretty_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vumo::observability {
namespace {

// Indentation grows with the square of the depth, so nesting deeper than this is written
// as given rather than indented, which keeps the output of any entry within a few MB.
constexpr size_t kMaxDepth = 1000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsTrimSpace(char c) { return IsSpace(c) || c == '\v' || c == '\f'; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Scans the JSON value tokens of `s` one at a time and copies each verbatim to `out`
// (a null `out` only validates).
class Scanner {
 public:
  Scanner(std::string_view s, std::string* out) : s_(s), out_(out) {}

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  char Peek() const { return s_[i_]; }
  void Take(char c) {
    if (out_) out_->push_back(c);
    ++i_;
  }

  bool String() {
    size_t start = i_++;  // opening quote
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        if (out_) out_->append(s_.substr(start, i_ - start));
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        char e = s_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            if (++i_ >= s_.size() || !IsHex(s_[i_])) return false;
          }
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return false;
        }
      }
      ++i_;
    }
    return false;
  }

  bool Number() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (IsDigit(s_[i_])) {
      while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    } else {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    if (out_) out_->append(s_.substr(start, i_ - start));
    return true;
  }

  bool Literal() {
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(i_, lit.size()) == lit) {
        if (out_) out_->append(lit);
        i_ += lit.size();
        return true;
      }
    }
    return false;
  }

 private:
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string* out_;
};

// Copies the one JSON value of `text` to `out` (when not null) token by token, with a line
// feed and `indent` per level between members. False when `text` is not exactly one value.
bool ScanIndented(std::string_view text, std::string_view indent, std::string* out) {
  Scanner sc(text, out);
  std::vector<char> open;  // the containers entered, '{' or '['
  auto newline = [&] {
    if (!out) return;
    out->push_back('\n');
    for (size_t d = 0; d < open.size(); ++d) out->append(indent);
  };

  // What may come next: a value, the first key of an object (or its end), a key after a
  // comma, the colon after a key, the first element of an array (or its end), or a comma or
  // closing bracket after a member.
  enum class Want { kValue, kFirstKey, kKey, kColon, kFirstElem, kNext };
  Want want = Want::kValue;
  while (true) {
    sc.SkipSpace();
    if (sc.AtEnd()) return false;
    char c = sc.Peek();
    bool value_done = false;
    switch (want) {
      case Want::kFirstKey:
        if (c == '}') {
          open.pop_back();
          sc.Take(c);
          value_done = true;
          break;
        }
        newline();
        [[fallthrough]];
      case Want::kKey:
        if (c != '"' || !sc.String()) return false;
        want = Want::kColon;
        break;
      case Want::kColon:
        if (c != ':') return false;
        sc.Take(c);
        if (out) out->push_back(' ');
        want = Want::kValue;
        break;
      case Want::kNext: {
        char close = open.back() == '{' ? '}' : ']';
        if (c == ',') {
          sc.Take(c);
          newline();
          want = open.back() == '{' ? Want::kKey : Want::kValue;
        } else if (c == close) {
          open.pop_back();
          newline();
          sc.Take(c);
          value_done = true;
        } else {
          return false;
        }
        break;
      }
      case Want::kFirstElem:
        if (c == ']') {
          open.pop_back();
          sc.Take(c);
          value_done = true;
          break;
        }
        newline();
        [[fallthrough]];
      case Want::kValue:
        if (c == '{' || c == '[') {
          if (open.size() >= kMaxDepth) return false;
          sc.Take(c);
          open.push_back(c);
          want = c == '{' ? Want::kFirstKey : Want::kFirstElem;
        } else if (c == '"') {
          if (!sc.String()) return false;
          value_done = true;
        } else if (c == '-' || IsDigit(c)) {
          if (!sc.Number()) return false;
          value_done = true;
        } else {
          if (!sc.Literal()) return false;
          value_done = true;
        }
        break;
    }
    if (value_done) {
      if (open.empty()) {
        sc.SkipSpace();
        return sc.AtEnd();
      }
      want = Want::kNext;
    }
  }
}

}  // namespace

bool IndentJSON(std::string_view text, std::string_view indent, std::string* out) {
  out->clear();
  // Validate first: invalid text, the common case for non-JSON lines, then costs no output.
  if (!ScanIndented(text, indent, nullptr)) return false;
  out->reserve(text.size() * 2);
  return ScanIndented(text, indent, out);
}

prettyJSONWriteSyncer::prettyJSONWriteSyncer(Sink sink, Syncer sync)
    : sink_(sink ? std::move(sink) : Sink(WriteStderr)),
      sync_(sync ? std::move(sync) : Syncer(SyncStderr)) {}

prettyJSONWriteSyncer::WriteResult prettyJSONWriteSyncer::Write(std::string_view p) {
  std::string_view trimmed = p;
  while (!trimmed.empty() && IsTrimSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsTrimSpace(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) return {p.size(), {}};

  std::string indented;
  if (!IndentJSON(trimmed, "  ", &indented)) return {p.size(), sink_(p)};
  indented.push_back('\n');
  return {p.size(), sink_(indented)};
}

vumo::Error prettyJSONWriteSyncer::Sync() { return sync_(); }

vumo::Error WriteStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return vumo::Errorf("write /dev/stderr: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

vumo::Error SyncStderr() {
  // Standard error is unbuffered and often a terminal or pipe, where fsync has nothing to
  // flush and fails with EINVAL; that is not a failure of the log.
  if (::fsync(STDERR_FILENO) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP) {
    return vumo::Errorf("sync /dev/stderr: {}", std::strerror(errno));
  }
  return {};
}

}  // namespace vumo::observability
