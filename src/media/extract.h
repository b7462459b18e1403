// The `media` operation: the sound track of an asset's original as a 16 kHz
// mono MP3, or up to MAX_KEY_FRAMES key frames as JPEG pictures named by
// their time. A missing original is downloaded first through the fetcher
// the caller passes (the download module's ensure_media_cached; the media
// module sits below it). The database lock is held only for the reads and
// the audio path update, never while ffmpeg runs.
#pragma once

#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/state.h"

namespace vantrel::media {

inline constexpr std::chrono::seconds EXTRACT_TIMEOUT_SECS{120};
inline constexpr int MAX_KEY_FRAMES = 8;

inline constexpr const char* UNKNOWN_EXTRACTION = "Unknown extraction";
inline constexpr const char* NO_IMAGE_FRAMES = "No image frames";
inline constexpr const char* INVALID_PATH = "Invalid path";

// Downloads an asset's originals (cover false) or cover (cover true).
using OriginalFetcher = Result<nlohmann::json> (*)(db::AppState& state, std::string_view asset_id, bool cover);

// kind "audio": {paths: [the audio file]}; kind "frames": {paths: [...],
// timestampsMs: [...]} in ascending time. Any other kind fails with
// UNKNOWN_EXTRACTION once the original is there.
Result<nlohmann::json> extract_media(db::AppState& state, std::string_view asset_id, std::string_view kind,
                                     OriginalFetcher fetch_original);

// The seconds between two sampled frames for a duration (null: unknown).
std::int64_t frame_interval_secs(std::optional<std::int64_t> duration_ms);

}  // namespace vantrel::media
