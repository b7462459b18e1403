#include "base/unicode.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

TEST(Utf8, ValidityIsStrict) {
  for (const char* ok : {"", "abc", "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80", "\xef\xbf\xbf",
                         "\xf4\x8f\xbf\xbf", "\xc2\x80"}) {
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  }
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xe4\xb8", "\x80", "a\xc3", "\xf8\x88\x80\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    EXPECT_FALSE(decode_utf8(bad).has_value());
  }
  EXPECT_TRUE(is_valid_utf8(std::string_view("a\0b", 3)));
  EXPECT_EQ(*decode_utf8("a\xe4\xb8\xad\xf0\x9f\x98\x80"), U"a\u4e2d\U0001F600");
  EXPECT_EQ(encode_utf8(U"a\u4e2d\U0001F600"), "a\xe4\xb8\xad\xf0\x9f\x98\x80");
  std::string out;
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "\xef\xbf\xbd");
}

TEST(Unicode, WhiteSpaceAndControlSets) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                      0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x08, 0x0E, 0x1C, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x2060, 0x41}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x00, 0x1F, 0x7F, 0x80, 0x9F}) EXPECT_TRUE(is_control(cp));
  for (char32_t cp : {0x20, 0x7E, 0xA0, 0x200B}) EXPECT_FALSE(is_control(cp));
  EXPECT_TRUE(has_control("a\xc2\x85" "b"));
  EXPECT_TRUE(has_control(std::string_view("a\0", 2)));
  EXPECT_FALSE(has_control("a\xe3\x80\x80" "b\xff"));
}

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"  a b  ", "a b"},
      {"\xe3\x80\x80\xc2\xa0\t\na\xe2\x80\xa8", "a"},
      {"\xe2\x80\x8b" "a\xe2\x80\x8b", "\xe2\x80\x8b" "a\xe2\x80\x8b"},  // zero-width space stays
      {" \xff ", "\xff"},
      {"\xe3\x80\x80", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_EQ(trim_white_space_start("  a  "), "a  ");
  EXPECT_EQ(trim_white_space_end("  a  "), "  a");
  EXPECT_TRUE(is_blank(" \xe3\x80\x80\t"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(Unicode, CountAndCutByCodePoint) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("a\xe4\xb8\xad\xf0\x9f\x98\x80"), 3u);
  EXPECT_EQ(count_code_points("a\xff\xe4\xb8"), 4u);  // each bad byte counts once
  std::string text = "\xe4\xb8\xad\xe6\x96\x87" "ab\xf0\x9f\x98\x80";
  EXPECT_EQ(cut_code_points(text, 0), "");
  EXPECT_EQ(cut_code_points(text, 1), "\xe4\xb8\xad");
  EXPECT_EQ(cut_code_points(text, 4), "\xe4\xb8\xad\xe6\x96\x87" "ab");
  EXPECT_EQ(cut_code_points(text, 5), text);
  EXPECT_EQ(cut_code_points(text, 100), text);
}

}  // namespace
}  // namespace vantrel::base
