// The settings store (text values under text keys in `settings`) and the
// media cache root.
//
// A key without a row is absent; nothing stores defaults, so every reader
// applies its own. The current media cache folder is the setting "cache";
// every folder that ever was the cache stays registered in `cache_roots`, so
// files written into an earlier cache remain managed files after a move.
// None of these functions opens a transaction: they run inside the caller's.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/sql.h"  // delete_setting
#include "db/state.h"

namespace vantrel::db {

// Setting keys.
inline constexpr std::string_view SETTING_CACHE = "cache";
inline constexpr std::string_view SETTING_AUTO_DELETE = "autoDelete";
inline constexpr std::string_view SETTING_HOT_FOLDER = "hotFolder";
inline constexpr std::string_view SETTING_FEISHU_CONFIG = "feishu_config";
inline constexpr std::string_view DETACHED_SETTING_PREFIX = "detached:";
inline constexpr std::string_view PENDING_DRAFT_SETTING_PREFIX = "pending_draft:";

// "detached:<asset id>": while the row exists (any value) the work's media
// files are hidden from that one asset.
std::string detached_setting_key(std::string_view asset_id);

inline constexpr std::string_view SQL_QUERY_SETTING_VALUE = "SELECT value FROM settings WHERE key=?";
inline constexpr std::string_view SQL_PUT_SETTING = "INSERT OR REPLACE INTO settings VALUES(?,?)";
inline constexpr std::string_view SQL_REGISTER_CACHE_ROOT = "INSERT OR IGNORE INTO cache_roots VALUES(?)";

inline constexpr const char* CACHE_OVERLAPS_HOT_FOLDER = "媒体缓存目录不能与视频号热目录重叠";
inline constexpr const char* CACHE_PATH_NOT_UTF8 = "Cache folder path is not valid UTF-8";

// The value under `key`, or std::nullopt when the key has no row.
Result<std::optional<std::string>> get_setting(sqlite3* conn, std::string_view key);

// Inserts the row or replaces the existing one.
Result<void> put_setting(sqlite3* conn, std::string_view key, std::string_view value);

// delete_setting(conn, key) is declared in db/sql.h: deleting an absent key
// is no error.

inline constexpr const char* CACHE_UNAVAILABLE = "Cache unavailable";

// The current media cache folder (setting "cache") on the caller's locked
// connection; CACHE_UNAVAILABLE when the setting is absent.
Result<std::filesystem::path> read_cache_dir(sqlite3* conn);

// The same, taking the database lock for the one read ("Database unavailable"
// when the lock is broken).
Result<std::filesystem::path> media_cache_dir(AppState& state);

// Makes `folder` the media cache: creates it with its parents, canonicalises
// it, refuses it when it overlaps the hot folder in either direction
// ("媒体缓存目录不能与视频号热目录重叠") or when its path is not valid UTF-8,
// then registers it in `cache_roots` and stores it as the setting "cache".
// Nothing is stored on any failure before the registration.
Result<void> set_cache_root(sqlite3* conn, const std::filesystem::path& folder);

// True when `a` and `b` are the same path or one lies inside the other,
// compared by whole path components (both already canonical).
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vantrel::db
