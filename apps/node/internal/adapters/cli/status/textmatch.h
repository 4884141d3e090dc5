// Small text helpers shared by the status parsers: the first RE2 match with its groups,
// every match's span and ASCII lower-casing. Patterns are compiled once (function-local
// statics) by the callers.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vumo::adapters::cli::status {

// Groups of the first match of `re` in `text` (index 0 is the whole match); empty when
// there is none. Unmatched optional groups are empty strings.
inline std::vector<std::string_view> firstMatch(const RE2& re, std::string_view text) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(n);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                groups.data(), n)) {
    return {};
  }
  std::vector<std::string_view> out;
  out.reserve(n);
  for (const auto& g : groups) out.emplace_back(g.data(), g.size());
  return out;
}

// [begin, end) byte offsets of every non-overlapping match of `re` in `text`.
inline std::vector<std::pair<size_t, size_t>> matchSpans(const RE2& re, std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t begin = m.data() - text.data();
    const size_t end = begin + m.size();
    spans.emplace_back(begin, end);
    pos = end > begin ? end : end + 1;  // an empty match must not stall the walk
  }
  return spans;
}

// `s` with ASCII letters lower-cased; byte offsets stay those of `s`.
inline std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vumo::adapters::cli::status
