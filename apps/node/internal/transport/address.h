// The edge address as the configuration gives it ("host:port", an IPv6 host in square
// brackets), split and checked with the texts operators know from the usual network tools.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "packages/base/result.h"

namespace vumo::transport {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // the text after the last colon, unchecked
};

// Splits "host:port", "[v6]:port" or ":port". Errors read "address %s: <why>" with why one
// of "missing port in address", "too many colons in address", "missing ']' in address",
// "unexpected '[' in address", "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// A signed decimal integer (optional + or -, digits only, 64 bits). Errors read
// `strconv.Atoi: parsing "<text>": invalid syntax` or `... value out of range`.
Result<int64_t> ParseDecimal(std::string_view text);

}  // namespace vumo::transport
