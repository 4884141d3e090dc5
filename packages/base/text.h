// Text helpers with the exact forms the node's messages and console lines need.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "packages/base/signal.h"  // Duration

namespace vumo {

// A double-quoted string with backslash escapes (the %q form): printable characters as
// they are, \" \\ \a \b \f \n \r \t \v, other control and invalid bytes as \xNN, non-printable
// runes as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// A duration in compact form: "0s", "1.5s", "45s", "1m30s", "2h0m0s", "100ms", "1.5µs".
std::string FormatDuration(Duration d);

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

}  // namespace vumo
