// Media type sniffing: what a downloaded or streamed file really is, judged
// from its first bytes and never from its name or a Content-Type header.
//
// The answer is the extension the file will be stored under: "jpg", "png",
// "webp", "mp3", "mp4", or "avif" (which the caller converts to JPEG before
// storing, since the cache does not keep AVIF). Callers read at most
// MEDIA_SNIFF_BYTES from the start of the file; an ISO box header is only
// trusted as far as those bytes reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"

namespace vantrel::cdn {

inline constexpr std::size_t MEDIA_SNIFF_BYTES = 4096;

// Refusal of bytes that match no known media type (an empty file too).
inline constexpr const char* UNRECOGNISED_MEDIA = "无法识别媒体格式";

// The extension for `head` (the first bytes of a file, at most
// MEDIA_SNIFF_BYTES are looked at), or UNRECOGNISED_MEDIA.
Result<std::string_view> sniff_media_type(std::span<const std::uint8_t> head);
Result<std::string_view> sniff_media_type(std::string_view head);

// Reads the first MEDIA_SNIFF_BYTES of `path` (without following a final
// symbolic link) and sniffs them. A read failure is the system's error.
Result<std::string_view> sniff_media_file(const std::filesystem::path& path);

// Brand tests over the 4-byte brand words of an "ftyp" box.
bool has_avif_brand(std::span<const std::uint32_t> brands);
bool has_video_brand(std::span<const std::uint32_t> brands);

}  // namespace vantrel::cdn
