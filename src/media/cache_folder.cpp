// read_cache_dir: one setting read.
#include "media/cache_folder.h"

#include "db/settings.h"

namespace vantrel::media {

Result<std::filesystem::path> read_cache_dir(sqlite3* conn) {
  auto value = db::get_setting(conn, db::SETTING_CACHE);
  // The outer result reports a failed read and the inner value an absent setting, so both need
  // checking before `**value`.
  if (!value) return fail(value.error());
  if (!*value) return fail(CACHE_UNAVAILABLE);
  return std::filesystem::path(**value);
}

}  // namespace vantrel::media
