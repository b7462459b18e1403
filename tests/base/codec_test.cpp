// UUID, Base64, SHA-256 and random helpers.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/uuid.h"

namespace vantrel::base {
namespace {

TEST(Uuid, NewTextIsLowerCaseVersion4) {
  std::set<std::string> seen;
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, whose top
  // two bits are the variant 10. regex_match covers the whole text, so the pattern needs no
  // anchors.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    std::string id = new_uuid_text();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  // The set drops repeats, so 200 entries mean that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ParsesTheFourFormsInEitherCase) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* text : {"67e5504410b1426f9247bb680e5fe0c8", "67E5504410B1426F9247BB680E5FE0C8",
                           "67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8"}) {
    auto u = parse_uuid(text);
    ASSERT_TRUE(u.has_value()) << text;
    // Whichever form was read, text() writes the hyphenated lower-case one.
    EXPECT_EQ(u->text(), canonical) << text;
  }
}

TEST(Uuid, RefusesOtherShapes) {
  // Near misses of the accepted forms. The fourth text keeps the right length of 36 with its
  // hyphens misplaced, and braces or a urn prefix around the plain 32 digits are refused, since
  // both take only the hyphenated form. The plus sign and the leading space are characters that
  // strtoul would skip without complaint.
  for (const char* text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
                           "67e5504410b1-426f-9247-bb680e5fe0c8-", "67e55044_10b1_426f_9247_bb680e5fe0c8",
                           "g7e55044-10b1-426f-9247-bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "(67e55044-10b1-426f-9247-bb680e5fe0c8)", "uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                           "urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "{67e5504410b1426f9247bb680e5fe0c8}",
                           "+7e55044-10b1-426f-9247-bb680e5fe0c8", " 67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = parse_uuid(text);
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_FALSE(u.error().message().empty());
  }
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(Base64, RoundTripsAndMatchesRfc4648Vectors) {
  // The rows cover two, one and no padding signs. In the last one the bytes FB FF split into the
  // six-bit values 62, 63 and 60, which are "+", "/" and "8", so both symbols outside letters and
  // digits occur.
  struct Case { const char* plain; const char* encoded; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(std::string_view(c.plain)), c.encoded);
    auto d = base64_decode_strict(c.encoded);
    ASSERT_TRUE(d.has_value()) << c.encoded;
    EXPECT_EQ(as_text(*d), c.plain);
  }
  // 1000 bytes are 333 groups of three and one byte over, so this round trip also ends in padding.
  auto bytes = random_bytes(1000);
  auto back = base64_decode_strict(base64_encode(bytes));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, bytes);
}

TEST(Base64, StrictDecodingNamesTheFirstFault) {
  // Messages give the byte in decimal and its offset from 0. In "Zh==" the h stands for 33, binary
  // 100001, whose low four bits belong to no byte and must be zero; "g", 32, would pass. A foreign
  // symbol is named even when the length is wrong as well, as in "Zm9v\n" with five characters.
  struct Case { const char* text; const char* error; } cases[] = {
      {"Zg", "Invalid input length"},
      {"Zm9", "Invalid input length"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm-v", "Invalid symbol 45, offset 2."},
      {"Zm_v", "Invalid symbol 95, offset 2."},
      {"Z\xb1h0", "Invalid symbol 177, offset 1."},  // a byte libsodium 1.0.18 lets through
      {"Zg=a", "Invalid padding"},
      {"Z===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zg==Zg==", "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto d = base64_decode_strict(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_EQ(d.error().message(), c.error) << c.text;
  }
}

TEST(Sha256, KnownDigestsWholeAndStreamed) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(std::string_view("a"));
  // An empty update must leave the state as it is, so that the three pieces hash like "abc" in one
  // go.
  h.update(std::string_view(""));
  h.update(std::string_view("bc"));
  EXPECT_EQ(h.finish_hex(), sha256_hex("abc"));
  // A finished hasher starts afresh; a moved one keeps its state.
  h.update(std::string_view("ab"));
  Sha256 moved = std::move(h);
  moved.update(std::string_view("c"));
  EXPECT_EQ(moved.finish_hex(), sha256_hex("abc"));
  // A million bytes fill exactly 15625 blocks of 64, so the final padding needs a block of its
  // own.
  std::string million(1000000, 'a');
  EXPECT_EQ(sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Random, SizesAndRange) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(33).size(), 33u);
  // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so equal ones mean a stuck
  // source.
  EXPECT_NE(random_bytes(32), random_bytes(32));
  // The argument counts bytes, not digits: 32 bytes give 64 hex digits.
  std::string hex = random_hex(32);
  EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{64}")));
  // No number lies below a bound of 0; the call must still return, with 0.
  EXPECT_EQ(random_uniform(0), 0u);
  for (int i = 0; i < 100; ++i) EXPECT_LT(random_uniform(7), 7u);
}

}  // namespace
}  // namespace vantrel::base
