// Local import (see local_import.h).
#include "library/local_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "base/uuid.h"
#include "db/asset_store.h"
#include "db/managed_files.h"
#include "db/sql.h"
#include "db/settings.h"
#include "ops/op.h"
#include "platform/files.h"

namespace vantrel::library {
namespace {

// An import has one file, so the index is fixed at 0. The work id bound here must equal the
// `workId` of the asset document, or the file would not belong to the asset.
constexpr std::string_view SQL_INSERT_LOCAL_MEDIA = "INSERT INTO media(platform,work_id,idx,path) VALUES('local',?,0,?)";
constexpr std::string_view SQL_READ_ASSET_DOCUMENT = "SELECT doc FROM asset_documents WHERE id=?";

// An extension added here must also be considered in `import_content_type`, which treats whatever
// it does not list as video.
const std::vector<platform::FileFilter>& import_filters() {
  static const std::vector<platform::FileFilter> filters = {
      {"媒体", {"mp4", "mov", "m4v", "mkv", "webm", "mp3", "wav", "m4a", "png", "jpeg", "jpg", "webp"}}};
  return filters;
}

// The extension after the last dot of the file name, ASCII letters lowered;
// empty when there is none.
std::string lowered_extension(const std::filesystem::path& picked) {
  // `ext` is a view into this local, which must therefore outlive it. "Clip.MP4" gives "mp4",
  // "a.tar.gz" gives "gz", and ".env" gives the empty text because a leading dot starts no
  // extension.
  const std::filesystem::path extension = picked.filename().extension();
  std::string_view ext = extension.native();
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return base::ascii_lower(ext);
}

}  // namespace

// Compares exactly, so "JPG" would count as video; callers pass the lowered form. An empty
// extension is video as well.
std::string_view import_content_type(std::string_view ext) {
  if (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp") return "image_note";
  if (ext == "mp3" || ext == "wav" || ext == "m4a") return "audio";
  return "video";
}

Result<nlohmann::json> read_asset_document(sqlite3* conn, std::string_view asset_id) {
  return db::query_one(
      conn, SQL_READ_ASSET_DOCUMENT, [](const db::Statement& s) { return s.column_json(0); }, asset_id);
}

Result<nlohmann::json> import_picked_file(db::AppState& state, const std::filesystem::path& picked) {
  const std::string ext = lowered_extension(picked);
  auto cache = db::media_cache_dir(state);
  if (!cache) return std::unexpected(cache.error());

  // Links are followed: the user picked this path. What it leads to must be
  // a regular file, checked on the open descriptor before the first read.
  auto file = platform::open_regular_file(picked, platform::LinkRule::Follow);
  if (!file) {
    if (file.error().not_regular()) return fail(NOT_A_REGULAR_FILE);
    return std::unexpected(platform::errno_error(file.error().err));
  }
  const platform::FileDescriptor& fd = file->fd;
  const struct stat& st = file->info;
  // Taken from the open descriptor, so it describes the file being read even if the path is
  // renamed meanwhile.
  const auto size = static_cast<std::uint64_t>(st.st_size);

  auto copied = db::stream_to_managed_file(db::fd_byte_reader(fd.get()), *cache, ext, size);
  if (!copied) return std::unexpected(copied.error());
  // From here on, each early return deletes the copy until `take` is called.
  db::TempFileGuard copy(*copied);

  // Declared before the transaction, so on return the transaction ends first, while the lock is
  // still held.
  auto guard = db::lock_database(state);
  if (!guard) return std::unexpected(guard.error());
  sqlite3* conn = guard->conn();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());

  const std::string id = base::new_uuid_text();
  nlohmann::json doc = {
      {"id", id},
      {"collectionId", LOCAL_COLLECTION},
      {"workId", id},
      {"platform", "local"},
      {"isPublicWork", false},
      {"contentType", import_content_type(ext)},
      {"captureLayer", "L3_LOCAL_IMPORT"},
      {"sourceScene", "local_upload"},
      {"title", picked.has_filename() ? ops::path_reply_text(picked.filename().stem()) : std::string()},
  };
  auto stored_id = db::save_asset(conn, doc);
  if (!stored_id) return std::unexpected(stored_id.error());
  if (auto r = db::execute(conn, SQL_INSERT_LOCAL_MEDIA, id, copy.path().string()); !r) {
    return std::unexpected(r.error());
  }
  // Read before the commit, so a failure here still undoes the rows and the copy together.
  auto document = read_asset_document(conn, *stored_id);
  if (!document) return std::unexpected(document.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  // Only after the commit: released earlier, a failed commit would leave a file that no row names;
  // not released, the guard would delete the file the new media row points to.
  copy.take();
  return document;
}

Result<nlohmann::json> import_local_file(db::AppState& state, platform::AppHost& host) {
  const auto picked = host.pick_file(import_filters());
  // Cancelling is a successful reply, not an error, and neither the cache nor the database has
  // been touched.
  if (!picked) return nlohmann::json(nullptr);
  return import_picked_file(state, *picked);
}

}  // namespace vantrel::library
