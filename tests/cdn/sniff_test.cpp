/*
 * Feeds hand-made byte strings to sniff_media_type and compares the type name or the refusal text
 * it gives back. Small builders assemble the "ftyp" boxes, so a case can declare a size that
 * disagrees with the bytes it really holds. One table covers the formats and their near misses,
 * and a separate test covers the limit on how much is examined.
 */
#include "cdn/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::cdn {
namespace {

// Big-endian, as box sizes are stored: 5000 is 0x1388 and gives the bytes 00 00 13 88.
std::string be32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// An "ftyp" box of `size` bytes declared, with the given brand words
// (major brand, minor version, compatible brands), padded to 16 bytes.
std::string ftyp(std::uint32_t size, const std::string& words) {
  // `size` is written as given and never corrected to the real length, which lets a case claim too
  // little or too much.
  std::string box = be32(size) + "ftyp" + words;
  if (box.size() < 16) box.resize(16, '\0');
  return box;
}

// The "error: " prefix keeps a refusal from being mistaken for a type name.
std::string result_of(const std::string& bytes) {
  auto r = sniff_media_type(bytes);
  return r ? std::string(*r) : "error: " + r.error().message();
}

TEST(Sniff, ByteFixtures) {
  const std::string refused = std::string("error: ") + UNRECOGNISED_MEDIA;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // Strings with zero bytes need an explicit length, since a plain literal would stop at the first
  // zero: the WebP header would shrink from 16 bytes to 5.
  const Case cases[] = {
      {"jpeg", std::string("\xFF\xD8\xFF\xE0", 4), "jpg"},
      {"jpeg, three bytes only", std::string("\xFF\xD8\xFF", 3), "jpg"},
      {"png", std::string("\x89PNG\r\n\x1a\n", 8), "png"},
      {"png short by one", std::string("\x89PNG\r\n\x1a", 7), refused},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "webp"},
      {"riff but wave", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), refused},
      {"id3", "ID3\x04", "mp3"},
      {"mpeg frame, layer 3 v1", std::string("\xFF\xFB\x90\x00", 4), "mp3"},
      {"mpeg frame, reserved version 01", std::string("\xFF\xEB", 2), refused},
      {"mpeg frame, reserved layer 00", std::string("\xFF\xF9", 2), refused},
      {"mpeg frame, second byte below E0", std::string("\xFF\xDB", 2), refused},
      {"mp4 isom", ftyp(24, std::string("isom\0\0\2\0isomavc1", 16)), "mp4"},
      {"mp4 major brand only counts too", ftyp(16, std::string("mp42\0\0\0\0", 8)), "mp4"},
      {"avif wins over a video brand", ftyp(24, std::string("avif\0\0\0\0mif1isom", 16)), "avif"},
      {"avis", ftyp(20, std::string("msf1\0\0\0\0avis", 12)), "avif"},
      {"brand only in the skipped minor-version word", ftyp(16, std::string("qt  isom", 8)), refused},
      {"quicktime brand is not a video brand here", ftyp(20, std::string("qt  \0\0\0\0qt  ", 12)), refused},
      {"box size below 8", ftyp(4, std::string("isom\0\0\0\0", 8)), refused},
      {"box larger than the bytes read", ftyp(64, std::string("isom\0\0\0\0isom", 12)), refused},
      {"brand past the declared size is ignored", ftyp(16, std::string("heic\0\0\0\0isom", 12)), refused},
      {"ftyp shorter than 16 bytes", std::string("\0\0\0\x0c" "ftypisom", 12), refused},
      {"empty", "", refused},
      {"text", "<html>", refused},
  };
  for (const auto& c : cases) EXPECT_EQ(result_of(c.bytes), c.want) << c.name;
}

TEST(Sniff, LooksAtTheFirst4096BytesOnly) {
  // The box claims 5000 bytes and a video brand sits after byte 4096: only
  // what was read counts, so the declared size is larger than the bytes read.
  std::string box = be32(5000) + "ftyp" + "heic" + std::string(4, '\0');
  box.resize(5000, 'x');
  // Offset 4100 lies on a four-byte brand boundary, so "isom" would be found here if the whole box
  // were searched.
  box.replace(4100, 4, "isom");
  EXPECT_FALSE(sniff_media_type(box).has_value());
}

}  // namespace
}  // namespace vantrel::cdn
