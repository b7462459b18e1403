// Times as RFC 3339 text. Every time the program writes is UTC with the
// offset spelled "+00:00" and a fraction of 0, 3, 6 or 9 digits, as few as the
// non-zero sub-second digits need. Times that arrive from outside are parsed
// into an instant so that texts with different offsets compare correctly.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::base {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time as seconds since 1970-01-01T00:00:00Z plus nanoseconds
// (0..999'999'999). Wide enough for every year 0000..9999 that RFC 3339 can
// write, which 64-bit nanoseconds are not.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// "2024-05-06T07:08:09.120+00:00"; no fraction at a whole second.
std::string format_rfc3339(SysNanos time);

// format_rfc3339 of the system clock now.
std::string now_rfc3339();

// Milliseconds since the Unix epoch, system clock.
std::int64_t now_millis();

// Parses an RFC 3339 date-time: YYYY-MM-DD, "T" (or "t"), hh:mm:ss, an
// optional fraction of one or more digits (digits past the ninth are
// dropped), then "Z"/"z" or a numeric offset ±hh:mm. The calendar date and
// the fields are range-checked; a second of 60 (a leap second) is read as the
// first second of the next minute. Errors are short English texts.
Result<Instant> parse_rfc3339(std::string_view text);

}  // namespace vantrel::base
