/*
 * Converts instants to and from their text form. Formatting splits the instant into a calendar day
 * and a time of day, then prints both. Parsing moves a single reader from left to right through
 * date, clock, optional fraction and zone, the zone helpers advancing that same reader. Any
 * mismatch ends the parse with an error quoting the whole input, and most range checks wait until
 * all fields are read.
 */
#include "apps/node/internal/store/timestamp.h"

#include <fmt/format.h>

#include <optional>

namespace vumo::store {

using namespace std::chrono;

std::string FormatTime(Time t) {
  // floor rounds towards the past, so the time of day is never negative even before 1970: -1 ns
  // gives 1969-12-31 and 23:59:59.999999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  std::string frac;
  if (auto ns = hms.subseconds().count(); ns != 0) {
    frac = fmt::format(".{:09}", ns);
    // 500000000 ns prints as ".500000000" and is cut to ".5"; as ns is not zero, a digit always
    // remains after the point.
    frac.erase(frac.find_last_not_of('0') + 1);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), frac);
}

namespace {

// A left-to-right reader over the text; every Take* consumes only on success.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Done() const { return s_.empty(); }
  bool Take(char c) {
    if (s_.empty() || s_.front() != c) return false;
    s_.remove_prefix(1);
    return true;
  }
  // Exactly n decimal digits.
  std::optional<int> Digits(size_t n) {
    if (s_.size() < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return std::nullopt;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return v;
  }
  // One to nine digits of a fraction, as nanoseconds.
  std::optional<int64_t> Fraction() {
    size_t n = 0;
    while (n < s_.size() && s_[n] >= '0' && s_[n] <= '9') ++n;
    // A tenth digit fails the parse rather than being rounded away.
    if (n == 0 || n > 9) return std::nullopt;
    int64_t v = 0;
    // Pads on the right to nine places, so "5" becomes 500000000 and "05" becomes 50000000.
    for (size_t i = 0; i < 9; ++i) v = v * 10 + (i < n ? s_[i] - '0' : 0);
    s_.remove_prefix(n);
    return v;
  }
  // A zone name after the numeric offset ("UTC", "CET"): letters only.
  bool ZoneName() {
    size_t n = 0;
    while (n < s_.size() && ((s_[n] >= 'A' && s_[n] <= 'Z') || (s_[n] >= 'a' && s_[n] <= 'z'))) {
      ++n;
    }
    if (n == 0) return false;
    s_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view s_;
};

// "+hhmm" (colon false) or "+hh:mm" (colon true) as minutes east of UTC.
std::optional<int> Offset(Reader& r, bool colon) {
  // The sign stays consumed if a later part fails, so callers must give up on nullopt.
  int sign = r.Take('+') ? 1 : (r.Take('-') ? -1 : 0);
  if (sign == 0) return std::nullopt;
  auto h = r.Digits(2);
  if (!h || (colon && !r.Take(':'))) return std::nullopt;
  auto m = r.Digits(2);
  if (!m || *h > 23 || *m > 59) return std::nullopt;
  return sign * (*h * 60 + *m);
}

// The zone part after the clock time; nullopt when malformed.
std::optional<int> Zone(Reader& r) {
  if (r.Done()) return 0;
  if (r.Take('Z')) return r.Done() ? std::optional(0) : std::nullopt;
  if (r.Take(' ')) {  // " +0000 UTC"
    auto off = Offset(r, false);
    if (!off) return std::nullopt;
    // The name may be absent, but a space after the offset must be followed by one.
    if (r.Take(' ') && !r.ZoneName()) return std::nullopt;
    return r.Done() ? off : std::nullopt;
  }
  auto off = Offset(r, true);  // "+00:00"
  return off && r.Done() ? off : std::nullopt;
}

}  // namespace

Result<Time> ParseTime(std::string_view text) {
  const auto bad = [&] { return Errorf("cannot parse time {:?}", text); };
  Reader r(text);
  auto y = r.Digits(4);
  if (!y || !r.Take('-')) return bad();
  auto mo = r.Digits(2);
  if (!mo || !r.Take('-')) return bad();
  auto d = r.Digits(2);
  if (!d || !(r.Take(' ') || r.Take('T'))) return bad();
  auto h = r.Digits(2);
  if (!h || !r.Take(':')) return bad();
  auto mi = r.Digits(2);
  if (!mi || !r.Take(':')) return bad();
  auto s = r.Digits(2);
  if (!s) return bad();
  int64_t ns = 0;
  if (r.Take('.')) {
    auto f = r.Fraction();
    if (!f) return bad();
    ns = *f;
  }
  auto off = Zone(r);
  const year_month_day ymd{year{*y}, month{unsigned(*mo)}, day{unsigned(*d)}};
  // ok() rejects dates such as February 30 before sys_days converts them.
  if (!off || !ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return bad();
  // The offset is east of UTC, hence subtracted: 10:00 at +02:00 has off 120 and gives 08:00, and
  // a negative minute count simply carries into the previous hour or day.
  return Time{sys_days{ymd}} + hours{*h} + minutes{*mi - *off} + seconds{*s} + nanoseconds{ns};
}

}  // namespace vumo::store
