// Splitting a chunked stream into lines, with a bounded unfinished line.
#include "packages/base/line_splitter.h"

#include <cstring>

namespace vumo {
namespace {

std::string_view withoutCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Where the first "\r" or "\n" of `s` is. Two scans for one byte each, the second only up
// to where the first stopped, are far quicker than one scan that asks of each byte whether
// it is either.
size_t crOrNewline(std::string_view s) {
  const void* nl = std::memchr(s.data(), '\n', s.size());
  const size_t end = nl ? static_cast<const char*>(nl) - s.data() : s.size();
  const void* cr = std::memchr(s.data(), '\r', end);
  if (cr) return static_cast<const char*>(cr) - s.data();
  return nl ? end : std::string_view::npos;
}

}  // namespace

void LineSplitter::releaseJoined() {
  if (line_.capacity() > kKeptRoom) std::string().swap(line_);
}

void LineSplitter::dropHeld() {
  held_.clear();
  if (held_.capacity() > kKeptRoom) std::string().swap(held_);
}

std::optional<std::string_view> LineSplitter::Next() {
  releaseJoined();  // the line handed out last is no longer valid
  while (!tooLong_ && !rest_.empty()) {
    if (afterCR_) {
      afterCR_ = false;
      if (rest_.front() == '\n') {  // the second half of a "\r\n"
        rest_.remove_prefix(1);
        continue;
      }
    }
    const size_t nl = ends_ == Ends::kAlsoCR ? crOrNewline(rest_) : rest_.find('\n');
    const bool ended = nl != std::string_view::npos;
    const size_t len = ended ? nl : rest_.size();
    if (overlong_ == Overlong::kSplit && held_.size() + len >= max_) {
      std::string_view piece = rest_.substr(0, max_ - held_.size());
      rest_.remove_prefix(piece.size());
      return withoutCR(joined(piece));
    }
    std::string_view part = rest_.substr(0, len);
    afterCR_ = ended && rest_[len] == '\r';  // only kAlsoCR ends a line at a "\r"
    rest_.remove_prefix(ended ? len + 1 : len);
    if (skipping_) {
      skipping_ = !ended;
      continue;
    }
    if (overlong_ != Overlong::kKeepEnd && held_.size() + len > max_) {
      dropHeld();
      if (overlong_ == Overlong::kStop) {
        tooLong_ = true;
        return std::nullopt;
      }
      skipping_ = !ended;
      continue;
    }
    if (!ended) {
      held_.append(part);
      if (held_.size() > max_) held_.erase(0, held_.size() - max_);  // kKeepEnd only
      return std::nullopt;
    }
    return withoutCR(joined(part));
  }
  return std::nullopt;
}

std::optional<std::string_view> LineSplitter::Finish() {
  releaseJoined();
  rest_ = {};
  afterCR_ = false;
  if (tooLong_ || skipping_ || held_.empty()) {
    dropHeld();
    skipping_ = false;
    return std::nullopt;
  }
  return withoutCR(joined({}));
}

// The line made of the held bytes and `part`; `part` itself when nothing was held, so a
// line inside one chunk is not copied. The held buffer is emptied either way.
std::string_view LineSplitter::joined(std::string_view part) {
  if (held_.empty()) return part;
  held_.append(part);
  line_.swap(held_);
  dropHeld();
  return line_;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n')) {
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  lines.push_back(text);
  return lines;
}

}  // namespace vumo
