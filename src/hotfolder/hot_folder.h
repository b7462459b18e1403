// The hot folder: one watched folder whose settled media files are imported
// once each, by the SHA-256 of their content, as WeChat Channels assets of
// the collection "视频号 · 热目录". A poller thread scans it every
// HOT_FOLDER_POLL; `hotFolderPick` and `hotFolderScan` scan on demand.
//
// A file counts as settled only when its size and modification time are the
// same at two looks at least HOT_FOLDER_SETTLE_MS apart: a copy that pauses
// (a phone, a network share, a recorder) is never imported half-written. The
// poller's looks are its scans; a scan by hand looks at new files, waits
// HOT_FOLDER_SETTLE_MS and looks again. Size and time alone cannot tell a
// paused copy from a finished one, so a settled file is also taken only when
// no process holds it open for writing (the kernel refuses a read lease while
// one does; where no lease can be had, the open descriptors in /proc that
// this user may see are looked at), before it is read and again after it was
// copied. A file still being written starts to settle again afresh.
//
// The scan memory (file path -> size, modification time, state) keeps
// unchanged files from being read again. It has its own lock, which is only
// ever taken after the database lock (set and clear run under the database
// lock) or alone (a scan never holds both). A file whose hashing, copy or
// import failed is retried by the poller when it changes, after any
// successful import (the cache drive may be back) and every
// HOT_FOLDER_RETRY_MS; a scan by hand tries it at once. A file whose copy did
// not match its fingerprint backs off, doubling its wait up to
// HOT_FOLDER_RETRY_MS, instead of being read again at every poll.
//
// Files are opened once without following links, checked on the open
// descriptor (a regular file, the same device and inode as listed), and
// hashed and copied from that descriptor, so a file swapped for a link or
// another file between listing and reading is never imported.
#pragma once

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/state.h"

namespace vantrel::hotfolder {

inline constexpr std::chrono::seconds HOT_FOLDER_POLL_SECS{2};
inline constexpr std::int64_t HOT_FOLDER_SETTLE_MS = 1500;
inline constexpr std::uint64_t MEDIA_FILE_LIMIT = 1073741824;
// Longest wait before a failed file is tried again.
inline constexpr std::int64_t HOT_FOLDER_RETRY_MS = 10 * 60 * 1000;
// First wait after a copy that did not verify.
inline constexpr std::int64_t HOT_FOLDER_UNVERIFIED_BACKOFF_MS = 30 * 1000;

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
  // A monotonic clock in milliseconds and the wait of a scan by hand between
  // its two looks; tests replace both to run without sleeping.
  std::function<std::int64_t()> clock_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Tests: called for a settled file after its fingerprint was taken and
  // before it is copied.
  std::function<void(const std::filesystem::path&)> before_copy;
  // Tests: called while the read lease on a file is held.
  std::function<void(const std::filesystem::path&)> while_leased;
};

// Imports every settled new file; returns how many were imported. A settle
// time above 0 is a poller's scan: a file is settled when an earlier scan at
// least that long ago saw the same size and time. A settle time of 0 or less
// is a scan by hand: it takes both looks itself, HOT_FOLDER_SETTLE_MS apart,
// and tries files that failed before again.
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

// Whether a process this user may look at holds the file (its device and
// inode) open for writing, as /proc shows it. Used where the kernel grants no
// lease (a file of another user, network shares, FUSE); a writer on another
// machine cannot be seen, so there the settle rule alone decides.
bool visible_writer(const struct stat& file);

// Milliseconds since 1970 of a file time; 0 for earlier times.
std::int64_t filetime_to_unix_ms(const struct timespec& time);

// Forgets everything the scan memory holds (tests).
void reset_scan_memory_for_testing();

}  // namespace vantrel::hotfolder
