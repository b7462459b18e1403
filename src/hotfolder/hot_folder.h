// The hot folder: one watched folder whose settled media files are imported
// once each, by the SHA-256 of their content, as WeChat Channels assets of
// the collection "视频号 · 热目录". A poller thread scans it every
// HOT_FOLDER_POLL; `hotFolderPick` and `hotFolderScan` scan on demand.
//
// The scan memory (file path -> size, modification time, outcome) keeps
// unchanged files from being read again. It has its own lock, which is only
// ever taken after the database lock (set and clear run under the database
// lock) or alone (a scan never holds both). A file whose hashing, copy or
// import failed is remembered as failed and left alone by the poller until
// it changes; a scan by hand tries it again.
//
// Files are opened once without following links, checked on the open
// descriptor (a regular file, the same device and inode as listed), and
// hashed and copied from that descriptor, so a file swapped for a link or
// another file between listing and reading is never imported.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/state.h"

namespace vantrel::hotfolder {

inline constexpr std::chrono::seconds HOT_FOLDER_POLL_SECS{2};
inline constexpr std::int64_t HOT_FOLDER_SETTLE_MS = 1500;
inline constexpr std::uint64_t MEDIA_FILE_LIMIT = 1073741824;

inline constexpr const char* NOT_A_REGULAR_FOLDER = "热目录必须是常规文件夹";
inline constexpr const char* OVERLAPS_CACHE = "热目录不能与媒体缓存目录重叠";
inline constexpr const char* COLLECTION_ID = "wechat_channels-hot";
inline constexpr const char* COLLECTION_NAME = "视频号 · 热目录";

// Validates and stores the folder (setting `hotFolder`) and resets the scan
// memory to it. Runs on the caller's locked connection.
Result<std::string> set_hot_folder(sqlite3* conn, const std::filesystem::path& folder);

// Forgets the folder and resets the scan memory. Locked connection.
Result<void> clear_hot_folder(sqlite3* conn);

struct ScanOptions {
  // Largest file imported; tests lower it instead of writing 1 GiB.
  std::uint64_t max_file_bytes = MEDIA_FILE_LIMIT;
};

// Imports every settled new file; returns how many were imported. A settle
// time of 0 is a scan by hand (files that failed before are tried again).
Result<std::int64_t> scan_hot_folder(db::AppState& state, std::int64_t settle_ms);
Result<std::int64_t> scan_hot_folder_with(db::AppState& state, std::int64_t settle_ms, const ScanOptions& options);

// Starts the detached poller thread (scans every HOT_FOLDER_POLL_SECS with
// HOT_FOLDER_SETTLE_MS, the first one HOT_FOLDER_POLL_SECS after start,
// dropping every failure). `state` lives for the process.
void spawn_hot_folder_poller(db::AppState& state);

// "video", "audio" or "image_note" for a lower-case extension.
std::optional<std::string_view> content_type_name(std::string_view lower_ext);

// SHA-256 of the whole file as lower-case hex; "File too large" past
// `limit` bytes, "Empty file" for none.
Result<std::string> hash_hot_folder_file(const std::filesystem::path& path, std::uint64_t limit = MEDIA_FILE_LIMIT);

// Milliseconds since 1970 of a file time; 0 for earlier times.
std::int64_t filetime_to_unix_ms(const struct timespec& time);

// Forgets everything the scan memory holds (tests).
void reset_scan_memory_for_testing();

}  // namespace vantrel::hotfolder
