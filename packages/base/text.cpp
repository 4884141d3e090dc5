#include "packages/base/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vumo {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space. Other
// spaces (no-break space, ideographic space), controls, format characters, private use
// and unassigned code points are not.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// The Unicode White_Space characters.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, std::string_view raw) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrint(r)) {
    out += raw;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Appends the decimal digits of `v`.
void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// Appends ".ddd" for v % 10^prec without trailing zeros (nothing when the fraction is
// zero) and returns v / 10^prec.
uint64_t AppendFraction(std::string& out, uint64_t v, int prec) {
  char digits[16];
  int n = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits[n++] = static_cast<char>('0' + d);
    v /= 10;
  }
  if (print) {
    out += '.';
    while (n > 0) out += digits[--n];
  }
  return v;
}

}  // namespace

char32_t DecodeRune(std::string_view s, size_t* width) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  *width = 1;
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kInvalidRune;
    *width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kInvalidRune;
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kInvalidRune;
    *width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kInvalidRune;
    char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                 (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kInvalidRune;
    *width = 4;
    return r;
  }
  return kInvalidRune;
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += "\xEF\xBF\xBD";
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    size_t width = 1;
    char32_t r = DecodeRune(s, &width);
    if (r == kInvalidRune) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, r, s.substr(0, width));
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string FormatDuration(Duration d) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  bool neg = ns < 0;
  // Negating through unsigned keeps the most negative value exact.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  constexpr uint64_t kSecond = 1'000'000'000;

  std::string body;
  if (u < kSecond) {
    // Below one second the largest fitting sub-second unit is used: 1.5ms, 2µs, 7ns.
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < 1'000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    uint64_t whole = AppendFraction(frac, u, prec);
    AppendUint(body, whole);
    body += frac;
    body += unit;
  } else {
    std::string frac;
    uint64_t secs = AppendFraction(frac, u, 9);
    uint64_t mins = secs / 60;
    uint64_t hours = mins / 60;
    if (hours > 0) {
      AppendUint(body, hours);
      body += 'h';
    }
    if (mins > 0) {
      AppendUint(body, mins % 60);
      body += 'm';
    }
    AppendUint(body, secs % 60);
    body += frac;
    body += 's';
  }
  return neg ? "-" + body : body;
}

namespace {

// Nanoseconds per unit of a duration's component; 0 for an unknown unit.
uint64_t DurationUnit(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  const auto invalid = [&] { return Errorf("invalid duration {}", Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  // The magnitude in nanoseconds; one more than the largest positive value is allowed so
  // that the most negative duration reads back.
  const uint64_t limit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (limit - (s[i] - '0')) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
    }
    const bool hadWhole = i > 0;
    uint64_t frac = 0;
    uint64_t scale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        hadFrac = true;
        // Digits past nanosecond precision of an hour add nothing that can be kept.
        if (scale < 1'000'000'000'000'000'000ull) {
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    if (!hadWhole && !hadFrac) return invalid();
    if (overflow) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    const std::string_view unitText = s.substr(i, u - i);
    if (unitText.empty()) return Errorf("missing unit in duration {}", Quote(orig));
    const uint64_t unit = DurationUnit(unitText);
    if (unit == 0) return Errorf("unknown unit {} in duration {}", Quote(unitText), Quote(orig));
    if (whole > limit / unit) return invalid();
    uint64_t v = whole * unit;
    v += static_cast<uint64_t>(static_cast<long double>(frac) * unit / scale);
    if (v > limit || total > limit - v) return invalid();
    total += v;
    s.remove_prefix(u);
  }
  if (!neg && total == limit) return invalid();
  const int64_t ns = neg ? static_cast<int64_t>(uint64_t{0} - total) : static_cast<int64_t>(total);
  return std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns));
}

std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";

  // The shortest digits that read back exactly, in scientific form: "-1.2345e+08".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = neg ? "-" : "";
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int abs_exp = exp < 0 ? -exp : exp;
    if (abs_exp < 10) out += '0';
    out += std::to_string(abs_exp);
    return out;
  }
  // Plain decimal: dp digits before the point (padded with zeros), the rest after it.
  const int dp = exp + 1;
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

std::string FormatValue(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return "<nil>";
    case T::boolean:
      return v.get<bool>() ? "true" : "false";
    case T::string:
      return v.get_ref<const std::string&>();
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      // Dynamic numbers are doubles on the wire, so integers print as doubles do.
      return FormatFloat(v.get<double>());
    case T::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += FormatValue(e);
      }
      return out + "]";
    }
    case T::object: {
      // nlohmann::json keeps object keys in ascending byte order.
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        out += FormatValue(value);
      }
      return out + "]";
    }
    case T::binary: {
      std::string out = "[";
      bool first = true;
      for (uint8_t byte : v.get_binary()) {
        if (!first) out += ' ';
        first = false;
        AppendUint(out, byte);
      }
      return out + "]";
    }
  }
  return "<nil>";
}

namespace {

// Eight bytes at a time, for the long runs of ASCII text that streamed output mostly is:
// the helpers below read the byte at offset k of a block in bits 8k..8k+7, so they are
// used only where that holds.
constexpr bool kBlockScan = std::endian::native == std::endian::little;
constexpr uint64_t kEachByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at `i`, when there are eight and all of them are ASCII.
bool asciiBlock(std::string_view s, size_t i, uint64_t* block) {
  if (!kBlockScan || s.size() - i < 8) return false;
  std::memcpy(block, s.data() + i, 8);
  return (*block & kHighBits) == 0;
}

// The high bit of each byte of an ASCII block that is white space (space, or \t to \r).
// No byte carries into the next: each is below 0x80 before the additions.
uint64_t asciiSpaces(uint64_t x) {
  uint64_t blank = ~((x ^ (0x20 * kEachByte)) + 0x7F * kEachByte) & kHighBits;
  uint64_t atLeastTab = (x + (0x80 - '\t') * kEachByte) & kHighBits;
  uint64_t pastCR = (x + (0x80 - '\r' - 1) * kEachByte) & kHighBits;
  return blank | (atLeastTab & ~pastCR);
}

// The length of the leading 16-byte blocks of `s` that are all ASCII (none where SSE2 is
// not there).
size_t asciiBlocks16(std::string_view s) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; s.size() - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    if (_mm_movemask_epi8(v) != 0) break;
  }
#endif
  return i;
}

// Counts the words that start in the leading 16-byte blocks of `s` that are all ASCII,
// with `in_word` telling whether the byte before `s` ends a word; returns the bytes read
// and leaves `in_word` for the last of them. Reads nothing where SSE2 is not there.
size_t asciiWordBlocks(std::string_view s, bool& in_word, size_t& words) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i belowTab = _mm_set1_epi8('\t' - 1);
  const __m128i pastCR = _mm_set1_epi8('\r' + 1);
  const __m128i zero = _mm_setzero_si128();
  // Byte 0: 0xFF when the byte before the block is white space (or no word is open).
  __m128i before = _mm_cvtsi32_si128(in_word ? 0 : 0xFF);
  __m128i starts = zero;  // per byte lane, the words started there (at most 255 blocks)
  int pending = 0;
  auto gather = [&] {
    __m128i sums = _mm_sad_epu8(starts, zero);
    words += static_cast<size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
    starts = zero;
    pending = 0;
  };
  for (; s.size() - i >= 16; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    if (_mm_movemask_epi8(v) != 0) break;  // not all ASCII: signed compares below hold
    __m128i space =
        _mm_or_si128(_mm_cmpeq_epi8(v, blank),
                     _mm_and_si128(_mm_cmpgt_epi8(v, belowTab), _mm_cmplt_epi8(v, pastCR)));
    __m128i afterSpace = _mm_or_si128(_mm_slli_si128(space, 1), before);
    starts = _mm_sub_epi8(starts, _mm_andnot_si128(space, afterSpace));
    before = _mm_srli_si128(space, 15);
    if (++pending == 255) gather();
  }
  gather();
  in_word = _mm_cvtsi128_si32(before) == 0;
#else
  (void)s;
  (void)in_word;
  (void)words;
#endif
  return i;
}

}  // namespace

size_t WordCount(std::string_view s) {
  size_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < s.size();) {
    i += asciiWordBlocks(s.substr(i), in_word, words);
    if (i == s.size()) break;
    if (uint64_t block; asciiBlock(s, i, &block)) {
      // A word starts at each byte that is not a space and follows a space (or, for the
      // first byte, follows the end of no word).
      uint64_t spaces = asciiSpaces(block);
      uint64_t after_space = (spaces << 8) | (in_word ? 0 : 0x80);
      // One bit per byte, summed by a multiply into the top byte (at most 8, no overflow;
      // a popcount instruction is not in the baseline x86-64 set).
      uint64_t starts = (~spaces & after_space & kHighBits) >> 7;
      words += (starts * kEachByte) >> 56;
      in_word = (spaces >> 63) == 0;
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    bool space;
    if (c < 0x80) {  // most output is ASCII: no decoding for it
      space = c == ' ' || (c >= '\t' && c <= '\r');
      ++i;
    } else {
      size_t width = 1;
      char32_t r = DecodeRune(s.substr(i), &width);
      // An invalid byte is not white space, so it belongs to a word.
      space = r != kInvalidRune && IsSpace(r);
      i += width;
    }
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string_view TrimSpace(std::string_view s) {
  auto plain = [](char c) { return c > ' ' && c < 0x7f; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;  // the common case, at once
  // Only the ends are decoded: a long line costs no more than a short one.
  while (!s.empty()) {
    size_t width = 1;
    char32_t r = DecodeRune(s, &width);
    if (r == kInvalidRune || !IsSpace(r)) break;
    s.remove_prefix(width);
  }
  while (!s.empty()) {
    // The last character starts at the last byte that is not a continuation byte (at
    // most three back); bytes that do not decode as one character there stay.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t width = 1;
    char32_t r = DecodeRune(s.substr(start), &width);
    if (r == kInvalidRune || start + width != s.size() || !IsSpace(r)) break;
    s.remove_suffix(width);
  }
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t width = 1;
    char32_t r = DecodeRune(s.substr(i), &width);
    bool space = r != kInvalidRune && IsSpace(r);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

namespace {

// The position of the first byte from `from` on that belongs to no valid UTF-8 sequence,
// or s.size(); runs of ASCII are passed over in blocks.
size_t nextInvalidUTF8(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size();) {
    i += asciiBlocks16(s.substr(i));
    if (i == s.size()) break;
    if (uint64_t block; asciiBlock(s, i, &block)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t width = 1;
    if (DecodeRune(s.substr(i), &width) == kInvalidRune) return i;
    i += width;
  }
  return s.size();
}

}  // namespace

std::string ToValidUTF8(std::string_view s) {
  size_t bad = nextInvalidUTF8(s, 0);
  if (bad == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  size_t clean = 0;  // start of the valid run not yet copied
  for (; bad < s.size(); bad = nextInvalidUTF8(s, clean)) {
    out.append(s.substr(clean, bad - clean));
    out += "\xEF\xBF\xBD";
    clean = bad + 1;
  }
  out.append(s.substr(clean));
  return out;
}

bool IsValidUTF8(std::string_view s) { return nextInvalidUTF8(s, 0) == s.size(); }

size_t IncompleteUTF8Suffix(std::string_view s) {
  // Look back over at most three continuation bytes for a lead byte whose sequence is
  // longer than what follows it.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking
    size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    if (c >= 0xF5 || (c >= 0x80 && c < 0xC2)) return 0;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace vumo
