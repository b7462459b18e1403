// Byte-signature sniffing of media files. The checks run in a fixed order
// (JPEG, PNG, WebP, ID3, MPEG audio frame, ISO "ftyp" box) and the first
// match wins; the order matters because an MPEG frame header and a JPEG start
// share the leading 0xFF byte.
#include "cdn/sniff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace vantrel::cdn {
namespace {

constexpr std::uint32_t word(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

std::uint32_t read_be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
         std::uint32_t(b[at + 3]);
}

bool starts_with(std::span<const std::uint8_t> b, std::size_t at, std::string_view magic) {
  if (b.size() < at + magic.size()) return false;
  return std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

constexpr std::array<std::uint32_t, 2> AVIF_BRANDS = {word("avif"), word("avis")};
constexpr std::array<std::uint32_t, 13> VIDEO_BRANDS = {
    word("M4V "), word("av01"), word("avc1"), word("dash"), word("hev1"), word("hvc1"), word("iso2"),
    word("iso4"), word("iso5"), word("iso6"), word("isom"), word("mp41"), word("mp42")};

bool any_of_brands(std::span<const std::uint32_t> brands, std::span<const std::uint32_t> wanted) {
  return std::ranges::any_of(brands, [&](std::uint32_t b) { return std::ranges::find(wanted, b) != wanted.end(); });
}

}  // namespace

bool has_avif_brand(std::span<const std::uint32_t> brands) { return any_of_brands(brands, AVIF_BRANDS); }
bool has_video_brand(std::span<const std::uint32_t> brands) { return any_of_brands(brands, VIDEO_BRANDS); }

Result<std::string_view> sniff_media_type(std::span<const std::uint8_t> head) {
  auto b = head.first(std::min(head.size(), MEDIA_SNIFF_BYTES));
  const std::size_t n = b.size();

  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "jpg";
  if (starts_with(b, 0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return "png";
  if (n >= 12 && starts_with(b, 0, "RIFF") && starts_with(b, 8, "WEBP")) return "webp";
  if (starts_with(b, 0, "ID3")) return "mp3";
  // An MPEG audio frame header: sync bits, a version other than the reserved
  // 01 and a layer other than the reserved 00.
  if (n >= 2 && b[0] == 0xFF && b[1] >= 0xE0 && ((b[1] >> 3) & 0x3) != 0x1 && ((b[1] >> 1) & 0x3) != 0x0) {
    return "mp3";
  }
  if (n >= 16 && starts_with(b, 4, "ftyp")) {
    const std::uint32_t size = read_be32(b, 0);
    if (size >= 8 && size <= n) {
      // Major brand at 8, minor version at 12 (skipped), compatible brands after.
      const std::size_t end = 8 + ((std::size_t(size) - 8) / 4) * 4;
      std::vector<std::uint32_t> brands;
      for (std::size_t at = 8; at + 4 <= end; at += 4) {
        if (at == 12) continue;
        brands.push_back(read_be32(b, at));
      }
      if (has_avif_brand(brands)) return "avif";
      if (has_video_brand(brands)) return "mp4";
    }
  }
  return fail(UNRECOGNISED_MEDIA);
}

Result<std::string_view> sniff_media_type(std::string_view head) {
  return sniff_media_type(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()));
}

Result<std::string_view> sniff_media_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(AppError(std::system_category().message(errno)).context("Cannot read media file"));
  std::array<std::uint8_t, MEDIA_SNIFF_BYTES> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail(AppError(std::system_category().message(e)).context("Cannot read media file"));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return sniff_media_type(std::span<const std::uint8_t>(buf.data(), got));
}

}  // namespace vantrel::cdn
