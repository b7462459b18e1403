#include "base/time.h"

#include <regex>

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

using namespace std::chrono;

SysNanos at(sys_days day, nanoseconds offset) { return SysNanos{day} + offset; }

TEST(FormatRfc3339, FractionHasZeroThreeSixOrNineDigits) {
  const sys_days day = 2024y / 2 / 29;
  struct Case {
    nanoseconds since_midnight;
    const char* expected;
  } cases[] = {
      {hours(7) + minutes(8) + seconds(9), "2024-02-29T07:08:09+00:00"},
      {seconds(9) + milliseconds(120), "2024-02-29T00:00:09.120+00:00"},
      {seconds(9) + microseconds(123456), "2024-02-29T00:00:09.123456+00:00"},
      {seconds(9) + microseconds(100), "2024-02-29T00:00:09.000100+00:00"},
      {seconds(9) + nanoseconds(1), "2024-02-29T00:00:09.000000001+00:00"},
      {seconds(9) + nanoseconds(123456780), "2024-02-29T00:00:09.123456780+00:00"},
      {hours(23) + minutes(59) + seconds(59) + milliseconds(999), "2024-02-29T23:59:59.999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(day, c.since_midnight)), c.expected);
  EXPECT_EQ(format_rfc3339(SysNanos{} - milliseconds(500)), "1969-12-31T23:59:59.500+00:00");
}

TEST(NowRfc3339, ShapeAndRoundTrip) {
  std::string now = now_rfc3339();
  EXPECT_TRUE(std::regex_match(
      now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << now;
  auto parsed = parse_rfc3339(now);
  ASSERT_TRUE(parsed.has_value());
  auto millis = now_millis();
  EXPECT_LE(parsed->seconds, millis / 1000);
  EXPECT_GE(parsed->seconds, millis / 1000 - 5);
}

TEST(ParseRfc3339, InstantsCompareAcrossOffsets) {
  auto a = parse_rfc3339("2024-05-06T08:00:00+08:00");
  auto b = parse_rfc3339("2024-05-06T00:00:00Z");
  auto c = parse_rfc3339("2024-05-05T19:30:00.5-04:30");
  auto d = parse_rfc3339("2024-05-06t00:00:00.000000001z");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(*a, *b);
  EXPECT_LT(*b, *c);
  EXPECT_EQ(c->nanos, 500000000);
  EXPECT_LT(*b, *d);
  EXPECT_EQ(b->seconds, 1714953600);
  // Digits past the ninth are dropped.
  auto e = parse_rfc3339("2024-05-06T00:00:00.1234567899Z");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->nanos, 123456789);
  // Years far from 1970 stay exact.
  auto first = parse_rfc3339("0000-01-01T00:00:00Z");
  auto last = parse_rfc3339("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(first && last);
  EXPECT_LT(*first, *last);
  EXPECT_EQ(first->seconds, -62167219200);
  // A leap second reads as the start of the next minute.
  EXPECT_EQ(*parse_rfc3339("2016-12-31T23:59:60Z"), *parse_rfc3339("2017-01-01T00:00:00Z"));
}

TEST(ParseRfc3339, RefusesMalformedText) {
  for (const char* text : {
           "", "2024-05-06", "2024-05-06T00:00:00", "2024-05-06 00:00:00Z", "2024-5-06T00:00:00Z",
           "2024-05-06T00:00Z", "2024-05-06T00:00:00.Z", "2024-05-06T00:00:00+0800",
           "2024-05-06T00:00:00+08", "2024-05-06T24:00:00Z", "2024-05-06T00:60:00Z",
           "2024-05-06T00:00:61Z", "2024-13-01T00:00:00Z", "2024-00-01T00:00:00Z",
           "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-05-06T00:00:00+24:00",
           "2024-05-06T00:00:00+08:60", "2024-05-06T00:00:00Z ", " 2024-05-06T00:00:00Z",
           "２024-05-06T00:00:00Z", "+2024-05-06T00:00:00Z", "2024-05-06T00:00:00ZZ"}) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace vantrel::base
