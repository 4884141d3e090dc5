#include "apps/node/internal/transport/address.h"

#include <limits>

#include "packages/base/text.h"

namespace vumo::transport {

namespace {

Error addrError(std::string_view addr, std::string_view why) {
  return Errorf("address {}: {}", addr, why);
}

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  // The port starts after the last colon.
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, kMissingPort);

  HostPort out;
  size_t noOpenFrom = 0, noCloseFrom = 0;  // no '[' / ']' may appear from these positions
  if (hostport.front() == '[') {
    // The host ends at the first ']', which must stand just before the last colon.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    if (end + 1 != colon) {
      return addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return addrError(hostport, kTooManyColons);
  }
  if (hostport.find('[', noOpenFrom) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', noCloseFrom) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

Result<int64_t> ParseDecimal(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Errorf("strconv.Atoi: parsing {}: {}", Quote(text), why);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid syntax");

  // Characters are checked in order, so an overflow is reported where it happens even if
  // a bad character follows, as the usual parsers do.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return fail("value out of range");
    n = n * 10 + d;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  if (negative) {
    if (n > kLimit) return fail("value out of range");
    return n == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  if (n >= kLimit) return fail("value out of range");
  return static_cast<int64_t>(n);
}

}  // namespace vumo::transport
