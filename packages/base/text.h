// Text helpers with the exact forms the node's messages and console lines need.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "packages/base/result.h"
#include "packages/base/signal.h"  // Duration

namespace vumo {

// What DecodeRune returns for a byte that does not start a valid UTF-8 sequence.
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at the front of `s` (which must not be empty). Returns
// kInvalidRune with width 1 for anything but a well-formed, shortest-form sequence of a
// scalar value, so surrogates, overlong forms and truncated sequences each yield their
// bytes one at a time.
char32_t DecodeRune(std::string_view s, size_t* width);

// Appends the UTF-8 encoding of `r`; U+FFFD for a value beyond U+10FFFF.
void AppendUtf8(std::string& out, char32_t r);

// A double-quoted string with backslash escapes (the %q form): printable characters as
// they are, \" \\ \a \b \f \n \r \t \v, other control and invalid bytes as \xNN, non-printable
// runes as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// A duration in compact form: "0s", "1.5s", "45s", "1m30s", "2h0m0s", "100ms", "1.5µs".
std::string FormatDuration(Duration d);

// Reads a duration written as FormatDuration writes it: an optional sign, then one or more
// decimal numbers (a fraction allowed), each with a unit of "ns", "us" ("\u00b5s"), "ms",
// "s", "m" or "h" ("1m30s", "1.5s", "250ms"); "0" alone is zero. Errors: `invalid duration
// "x"`, `missing unit in duration "x"`, `unknown unit "u" in duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

// The plain (%v) rendering of a dynamic value: strings bare, numbers in their shortest
// form (exponent when the decimal exponent is below -4 or at least 6), true/false, null as
// "<nil>", lists as "[a b c]", maps as "map[k1:v1 k2:v2]" with sorted keys. Integers
// print as the doubles they stand for (every dynamic number is a double on the wire).
std::string FormatValue(const nlohmann::json& v);

// The shortest decimal form of a double that reads back the same, with the exponent
// rules of FormatValue ("3", "0.1", "123456", "1e+06", "1.234567e+06", "1e-05").
std::string FormatFloat(double d);

// The number of words separated by Unicode white space.
size_t WordCount(std::string_view s);

// `s` without the Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);

// The words of `s` separated by runs of Unicode white space; never an empty word.
std::vector<std::string_view> Fields(std::string_view s);

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD, so
// it can travel in a protobuf string field.
std::string ToValidUTF8(std::string_view s);
// Whether every byte of `s` belongs to a valid UTF-8 sequence (ToValidUTF8 would change
// nothing); cheap for ASCII.
bool IsValidUTF8(std::string_view s);

// The length (0 to 3) of the start of a multi-byte UTF-8 character at the end of `s`
// that more bytes could still complete.
size_t IncompleteUTF8Suffix(std::string_view s);

}  // namespace vumo
