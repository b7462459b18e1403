// Downloads of an asset's original media and cover into the media cache.
//
// ensure_media_cached tries an asset's links group by group (one group per
// picture index, or the cover's single group), skips groups whose file is
// already cached, downloads the rest without holding the database lock, and
// records every new file in one transaction: either all of a call's new
// files are recorded or none (a failed call deletes them). Local faults
// (media workers busy, ffmpeg missing or failing, no CA bundle, cache not
// writable) end the call with their own texts; every remote or link failure
// ends as LINK_UNAVAILABLE.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cdn/fetch.h"
#include "db/managed_files.h"
#include "db/state.h"

namespace vantrel::cdn {

inline constexpr std::uint64_t MEDIA_FILE_LIMIT = 1073741824;
inline constexpr std::uint64_t COVER_PROBE_LIMIT = 524288;
inline constexpr std::uint64_t COVER_IMAGE_LIMIT = 10485760;
inline constexpr std::chrono::seconds IMAGE_CONVERT_TIMEOUT_SECS{45};

inline constexpr const char* LINK_UNAVAILABLE = "原片链接已过期或不可直连，请打开原作品页用扩展补采原片";
inline constexpr const char* MEDIA_BUSY = "媒体处理繁忙，请稍后重试";
inline constexpr const char* FFMPEG_UNAVAILABLE = "无法启动媒体处理组件 ffmpeg，请检查程序是否完整";
inline constexpr const char* CONVERSION_FAILED = "媒体格式转换失败，请稍后重试或用扩展补采原片";
inline constexpr const char* MEDIA_KIND_MISMATCH = "媒体类型不符";
inline constexpr const char* INVALID_LOCAL_PATH = "无效路径";
inline constexpr const char* IMAGE_TOO_LARGE = "图片过大";

// The media hosts of the capture rules in force: every text element of
// `mediaHosts` of every platform entry; empty when the rules cannot be read.
// The caller holds the database lock.
std::vector<std::string> rule_media_hosts(sqlite3* conn);

// `doc` of asset_documents for the id; the no-row error when there is none.
Result<nlohmann::json> load_asset_document(sqlite3* conn, std::string_view asset_id);

// The cached file of `index` (negative: the cover) when one is recorded and
// still a valid managed file.
Result<std::optional<std::filesystem::path>> existing_media_path(sqlite3* conn, const nlohmann::json& doc,
                                                                 std::int64_t index);

// Fetches `url` into a new managed file of the cache folder, sniffs its type,
// converts AVIF (and, for a cover, a video's first frame) to JPEG, and
// returns the guard that deletes the file unless the caller keeps it.
Result<db::TempFileGuard> download_to_cache(db::AppState& state, std::string_view url, bool expect_image,
                                            std::uint64_t limit, bool cover, std::span<const std::string> media_hosts,
                                            const FetchConfig& config = default_fetch_config());

// Body of the operations `ensureOriginal` (cover false: replies the updated
// AssetDocument) and `cacheCover` (cover true: replies the cover file's path
// as JSON text).
Result<nlohmann::json> ensure_media_cached(db::AppState& state, std::string_view asset_id, bool cover);
// The same with the fetch seams of a test.
Result<nlohmann::json> ensure_media_cached_with(db::AppState& state, std::string_view asset_id, bool cover,
                                                const FetchConfig& config);

}  // namespace vantrel::cdn
