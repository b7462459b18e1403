// RFC 3339 formatting and parsing on top of std::chrono's calendar types.
// GCC 12 has no std::format for chrono, so digits are written by hand.
#include "base/time.h"

#include <array>

namespace vantrel::base {
namespace {

using namespace std::chrono;

// Appends `value` as exactly `width` decimal digits.
void put_digits(std::string& out, std::int64_t value, int width) {
  // Filled from the right, so short values get leading zeros: 7 at width 3 gives "007". The width
  // may not exceed the buffer's 20 characters, the value must not be negative, and digits beyond
  // the width are dropped from the left.
  std::array<char, 20> buf{};
  for (int i = width - 1; i >= 0; --i) {
    buf[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf.data(), static_cast<std::size_t>(width));
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }

  // Exactly `n` ASCII digits.
  bool digits(int n, int& value) {
    // The subtraction cannot wrap: skip() is called only after peek() has seen a real character,
    // so pos_ stays within the text.
    if (text_.size() - pos_ < static_cast<std::size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = text_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    // Position and result change only once all digits have been accepted.
    pos_ += static_cast<std::size_t>(n);
    value = v;
    return true;
  }
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool either(char a, char b) { return literal(a) || literal(b); }
  // The NUL returned at the end is neither a digit nor a sign, so the callers' tests fail there
  // without a separate end check.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_rfc3339(SysNanos time) {
  // floor rounds towards the past. One nanosecond before 1970 belongs to day -1 at
  // 23:59:59.999999999; truncation would give day 0 and a negative time of day.
  auto day = floor<days>(time);
  year_month_day ymd{day};
  auto in_day = time - day;  // non-negative
  auto secs = duration_cast<seconds>(in_day).count();
  auto nanos = (in_day - seconds(secs)).count();

  std::string out;
  // The longest form: 19 characters of date and time, 10 of fraction, 6 of offset.
  out.reserve(35);
  put_digits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  put_digits(out, secs / 3600, 2);
  out += ':';
  // For 25689 seconds: 25689 / 3600 is 7, 428 % 60 is 8, and 25689 % 60 is 9, so 07:08:09.
  put_digits(out, secs / 60 % 60, 2);
  out += ':';
  put_digits(out, secs % 60, 2);
  if (nanos != 0) {
    out += '.';
    // The coarsest unit that loses nothing is used: 120'000'000 gives "120", 1'000 gives "000001",
    // 1'500 needs all nine digits.
    if (nanos % 1'000'000 == 0) {
      put_digits(out, nanos / 1'000'000, 3);
    } else if (nanos % 1'000 == 0) {
      put_digits(out, nanos / 1'000, 6);
    } else {
      put_digits(out, nanos, 9);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339() {
  return format_rfc3339(time_point_cast<nanoseconds>(system_clock::now()));
}

std::int64_t now_millis() {
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Result<Instant> parse_rfc3339(std::string_view text) {
  Reader r(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!r.digits(4, y) || !r.literal('-') || !r.digits(2, mo) || !r.literal('-') ||
      !r.digits(2, d)) {
    return fail("invalid RFC 3339 date");
  }
  if (!r.either('T', 't')) return fail("invalid RFC 3339 date-time separator");
  if (!r.digits(2, h) || !r.literal(':') || !r.digits(2, mi) || !r.literal(':') ||
      !r.digits(2, s)) {
    return fail("invalid RFC 3339 time");
  }
  std::int32_t nanos = 0;
  if (r.literal('.')) {
    int count = 0;
    while (r.peek() >= '0' && r.peek() <= '9') {
      // Nine digits are the most that fit in nanos. Later ones are still consumed, so that the
      // offset is found, but they are cut off rather than rounded.
      if (count < 9) nanos = nanos * 10 + (r.peek() - '0');
      ++count;
      r.skip();
    }
    if (count == 0) return fail("invalid RFC 3339 fraction");
    // Scales a short fraction to nanoseconds: ".12" is read as 12 and multiplied by ten seven
    // times, giving 120'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  if (!r.either('Z', 'z')) {
    char sign = r.peek();
    if (sign != '+' && sign != '-') return fail("invalid RFC 3339 offset");
    r.skip();
    int oh = 0, om = 0;
    if (!r.digits(2, oh) || !r.literal(':') || !r.digits(2, om) || oh > 23 || om > 59) {
      return fail("invalid RFC 3339 offset");
    }
    offset_minutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
  }
  if (!r.at_end()) return fail("trailing characters after RFC 3339 date-time");

  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Rejects days such as 30 February before the conversion to a day count below.
  if (!ymd.ok()) return fail("invalid RFC 3339 date");
  if (h > 23 || mi > 59 || s > 60) return fail("invalid RFC 3339 time");

  std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  // Local time minus offset is UTC: 1970-01-01T00:30:00+01:00 gives 1800 - 3600 = -1800, half an
  // hour before the epoch.
  std::int64_t secs = day_count * 86400 + h * 3600 + mi * 60 + s - offset_minutes * 60;
  return Instant{secs, nanos};
}

}  // namespace vantrel::base
