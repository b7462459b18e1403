// The media type sniffer on arbitrary leading bytes of a downloaded or
// streamed file.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "cdn/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto kind = vantrel::cdn::sniff_media_type(std::span<const std::uint8_t>(data, size));
  if (kind) {
    const std::string_view k = *kind;
    if (k != "jpg" && k != "png" && k != "webp" && k != "mp3" && k != "mp4" && k != "avif") std::abort();
  }
  return 0;
}
