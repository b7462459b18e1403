#include "base/semver.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

TEST(SemVer, ParsesTheStrictSyntax) {
  auto v = parse_semver("1.5.3-rc.1.x-y+build.007");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 5u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(v->text(), "1.5.3-rc.1.x-y+build.007");
  auto max = parse_semver("18446744073709551615.0.0");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->major, UINT64_MAX);
  EXPECT_TRUE(parse_semver("0.0.0-0").has_value());
  EXPECT_TRUE(parse_semver("1.0.0--").has_value());
  EXPECT_TRUE(parse_semver("1.0.0-0a").has_value());
}

TEST(SemVer, RefusesEverythingElse) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3",
                           "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a+", "1.2.3+a+b",
                           "1.2.3-\xc3\xa9", "1.2.3_4", "18446744073709551616.0.0", "-1.2.3", "1.2.-3",
                           "1.2.3-a.", "1..3", "１.2.3"}) {
    auto v = parse_semver(text);
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_FALSE(v.error().message().empty());
  }
}

TEST(SemVer, OrdersPrecedenceThenBuildMetadata) {
  // Each version orders strictly above the one before it.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10",
      "1.0.0+10.a", "1.0.0+a", "1.0.0+a.b", "1.0.1", "1.2.0", "1.10.0", "2.0.0-0", "2.0.0",
      "18446744073709551615.0.0",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto lower = parse_semver(ascending[i]);
    auto upper = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(lower && upper) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(compare_semver(*lower, *upper), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_semver(*upper, *lower), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  EXPECT_EQ(compare_semver(*parse_semver("1.5.3+b"), *parse_semver("1.5.3+b")), 0);
  // Precedence alone ignores build metadata.
  EXPECT_EQ(compare_semver_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
  // Long numeric identifiers compare by value without overflowing.
  EXPECT_LT(compare_semver(*parse_semver("1.0.0-99999999999999999999"),
                           *parse_semver("1.0.0-100000000000000000000")), 0);
}

}  // namespace
}  // namespace vantrel::base
