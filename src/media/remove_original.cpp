// Both removal paths as statements on the caller's transaction.
#include "media/remove_original.h"

#include <filesystem>
#include <optional>
#include <string>

#include "db/managed_files.h"
#include "db/schema.h"
#include "db/settings.h"
#include "db/sql.h"

namespace vantrel::media {
namespace {

// A completed video whose every asset of the same platform work is completed.
constexpr std::string_view SQL_AUTO_REMOVABLE_AUDIO =
    "SELECT audio_local_path FROM assets a WHERE a.id=? AND a.status='completed' AND a.content_type='video' "
    "AND NOT EXISTS(SELECT 1 FROM assets b WHERE b.platform=a.platform AND b.work_id=a.work_id "
    "AND b.status<>'completed')";
constexpr std::string_view SQL_QUEUE_PATH = "INSERT OR IGNORE INTO pending_file_cleanup(path) VALUES(?)";
constexpr std::string_view SQL_DELETE_MEDIA_PATH = "DELETE FROM media WHERE path=?";
constexpr std::string_view SQL_CLEAR_MEDIA_PATH = "UPDATE assets SET media_local_path=NULL WHERE media_local_path=?";

constexpr std::string_view SQL_ASSET_BUSY =
    "SELECT a.status IN ('running','fetching','extracting','polishing') "
    "OR EXISTS(SELECT 1 FROM jobs j WHERE j.asset_id=a.id AND j.status='running') FROM assets a WHERE a.id=?";
// Runs first in remove_by_request, because the later statements clear or delete rows that name the
// files.
constexpr std::string_view SQL_QUEUE_ASSET_FILES =
    "INSERT OR IGNORE INTO pending_file_cleanup SELECT path FROM asset_files WHERE asset_id=?";
constexpr std::string_view SQL_FORGET_OCR_IMAGES = "UPDATE asset_ocr_blocks SET image_path='' WHERE asset_id=?";
// json_valid skips malformed checkpoint data, on which json_remove would raise an error and fail
// the whole removal. Checkpoints of running jobs keep their frames.
constexpr std::string_view SQL_FORGET_CHECKPOINT_FRAMES =
    "UPDATE checkpoints SET data=json_remove(data,'$.frames') "
    "WHERE job_id IN (SELECT id FROM jobs WHERE asset_id=? AND status<>'running') AND json_valid(data)";
constexpr std::string_view SQL_CLEAR_ASSET_MEDIA = "UPDATE assets SET media_local_path=NULL WHERE id=?";
// The work's media rows go unless another asset of the work still shows them.
constexpr std::string_view SQL_DELETE_UNSHARED_WORK_MEDIA =
    "DELETE FROM media WHERE EXISTS(SELECT 1 FROM assets a WHERE a.id=?1 AND a.platform=media.platform "
    "AND a.work_id=media.work_id) "
    "AND NOT EXISTS(SELECT 1 FROM assets b WHERE b.platform=media.platform AND b.work_id=media.work_id "
    "AND b.id<>?1 AND NOT EXISTS(SELECT 1 FROM settings s WHERE s.key='detached:'||b.id))";

// An unmet condition ends in success with nothing changed, so a caller cannot tell from the result
// whether a file was queued.
Result<void> remove_automatically(sqlite3* conn, std::string_view asset_id) {
  auto setting = db::get_setting(conn, db::SETTING_AUTO_DELETE);
  if (!setting) return fail(setting.error());
  // A missing setting counts as off, as does any text other than exactly "true".
  if (!*setting || **setting != "true") return {};

  auto audio = db::query_optional(
      conn, SQL_AUTO_REMOVABLE_AUDIO,
      [](const db::Statement& s) { return s.column_optional_text(0); }, asset_id);
  if (!audio) return fail(audio.error());
  // Two levels of empty: the outer one means no row passed the status and type conditions, the
  // inner one that the row has no audio path.
  if (!*audio || !**audio) return {};

  // Only once the extracted audio is really there, and only a real original.
  if (!db::check_managed_file(conn, std::filesystem::path(***audio))) return {};
  // A failed lookup is treated as nothing to remove, not as an error.
  auto original = db::asset_media_path(conn, asset_id, std::nullopt);
  if (!original) return {};

  const std::string path = original->string();
  // The three statements match by path, not by asset id, so other assets that record the same file
  // lose their reference too and none keeps naming a queued file.
  if (auto r = db::execute(conn, SQL_QUEUE_PATH, path); !r) return fail(r.error());
  if (auto r = db::execute(conn, SQL_DELETE_MEDIA_PATH, path); !r) return fail(r.error());
  if (auto r = db::execute(conn, SQL_CLEAR_MEDIA_PATH, path); !r) return fail(r.error());
  return {};
}

Result<void> remove_by_request(sqlite3* conn, std::string_view asset_id) {
  // Asked before the first write, so a busy asset is refused with its rows untouched.
  auto busy = db::query_one(conn, SQL_ASSET_BUSY, [](const db::Statement& s) { return s.column_bool(0); }, asset_id);
  if (!busy) return fail(busy.error());
  if (*busy) return fail(db::ASSET_BUSY_MESSAGE);

  // Each statement takes the asset id as its single bound value; the last one reuses it through
  // ?1.
  for (std::string_view sql : {SQL_QUEUE_ASSET_FILES, SQL_FORGET_OCR_IMAGES, SQL_FORGET_CHECKPOINT_FRAMES,
                               SQL_CLEAR_ASSET_MEDIA, SQL_DELETE_UNSHARED_WORK_MEDIA}) {
    if (auto r = db::execute(conn, sql, asset_id); !r) return fail(r.error());
  }
  // Later removals read this marker. With assets A and B on one work, removing A keeps the media
  // rows because B is not detached; removing B then finds A detached and deletes them.
  return db::put_setting(conn, db::detached_setting_key(asset_id), "1");
}

}  // namespace

// Only the forced path sets the detached marker, and it ignores the setting, the completion state
// and the audio check.
Result<void> remove_original_media(sqlite3* conn, std::string_view asset_id, bool force) {
  return force ? remove_by_request(conn, asset_id) : remove_automatically(conn, asset_id);
}

}  // namespace vantrel::media
