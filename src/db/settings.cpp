// The settings accessors and set_cache_root.
#include "db/settings.h"

#include <system_error>

#include "base/unicode.h"

namespace vantrel::db {

std::string detached_setting_key(std::string_view asset_id) {
  std::string key(DETACHED_SETTING_PREFIX);
  key += asset_id;
  return key;
}

Result<std::optional<std::string>> get_setting(sqlite3* conn, std::string_view key) {
  return query_optional_text(conn, SQL_QUERY_SETTING_VALUE, key);
}

Result<void> put_setting(sqlite3* conn, std::string_view key, std::string_view value) {
  auto r = execute(conn, SQL_PUT_SETTING, key, value);
  if (!r) return std::unexpected(r.error());
  return {};
}

bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ai = a.begin(), bi = b.begin();
  for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
    if (*ai != *bi) return false;
  }
  // One ran out first (or both did): the shorter is a prefix of the longer.
  return true;
}

Result<void> set_cache_root(sqlite3* conn, const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const std::filesystem::path cache = std::filesystem::canonical(folder, ec);
  if (ec) return fail(ec.message());

  auto hot = get_setting(conn, SETTING_HOT_FOLDER);
  if (!hot) return std::unexpected(hot.error());
  if (*hot) {
    // A hot folder that cannot be resolved (gone, for example) cannot
    // overlap anything; the test is skipped.
    const std::filesystem::path hot_path = std::filesystem::canonical(std::filesystem::path(**hot), ec);
    if (!ec && paths_overlap(cache, hot_path)) return fail(CACHE_OVERLAPS_HOT_FOLDER);
  }

  // The path is stored and compared as text; a path that is not UTF-8 could
  // not be stored faithfully, and a replaced character would name another
  // folder, so it is refused.
  const std::string& text = cache.native();
  if (!base::is_valid_utf8(text)) return fail(CACHE_PATH_NOT_UTF8);

  if (auto r = execute(conn, SQL_REGISTER_CACHE_ROOT, text); !r) return std::unexpected(r.error());
  return put_setting(conn, SETTING_CACHE, text);
}

Result<std::filesystem::path> read_cache_dir(sqlite3* conn) {
  auto value = get_setting(conn, SETTING_CACHE);
  if (!value) return fail(value.error());
  if (!*value) return fail(CACHE_UNAVAILABLE);
  return std::filesystem::path(**value);
}

Result<std::filesystem::path> media_cache_dir(AppState& state) {
  auto guard = lock_database(state);
  if (!guard) return fail(guard.error());
  return read_cache_dir(guard->conn());
}

}  // namespace vantrel::db
