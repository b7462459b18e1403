// The purge of queued media files and the deletion of an asset.
//
// A queued path counts as used while any `asset_files` row or cached cover
// names it, letters compared without regard to ASCII case (the same file can
// be spelt differently by case-insensitive file systems). Unused paths are
// deleted only after check_managed_file has accepted them, so a queued path
// outside the cache, or a link, is dropped from the queue and never touched.
#include "db/cleanup.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "db/managed_files.h"
#include "db/sql.h"

namespace vantrel::db {

namespace {

constexpr std::string_view SQL_READ_PENDING_CLEANUP = R"sql(
SELECT p.path,
  EXISTS(SELECT 1 FROM asset_files f WHERE f.path=p.path COLLATE NOCASE)
  OR EXISTS(SELECT 1 FROM cached_covers c WHERE c.path=p.path COLLATE NOCASE)
FROM pending_file_cleanup p
)sql";
constexpr std::string_view SQL_DELETE_PENDING_CLEANUP = "DELETE FROM pending_file_cleanup WHERE path=?";
constexpr std::string_view SQL_DELETE_ASSET = "DELETE FROM assets WHERE id=?";

struct PendingFile {
  std::string path;
  bool used = false;
};

// The row reader of the purge query: the path and the "used" flag.
PendingFile read_pending_cleanup_row(const Statement& s) { return {s.column_text(0), s.column_bool(1)}; }

}  // namespace

Result<void> purge_pending_files(sqlite3* conn) {
  auto tx = Transaction::begin(conn, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());

  auto pending = query_list(conn, SQL_READ_PENDING_CLEANUP, read_pending_cleanup_row);
  if (!pending) return fail(pending.error());

  for (const PendingFile& file : *pending) {
    bool drop_row = true;
    if (!file.used) {
      auto canonical = check_managed_file(conn, std::filesystem::path(file.path));
      if (canonical) {
        std::error_code ec;
        std::filesystem::remove(*canonical, ec);
        drop_row = !ec;  // a file that cannot be deleted yet stays queued
      }
    }
    if (drop_row) {
      if (auto r = execute(conn, SQL_DELETE_PENDING_CLEANUP, file.path); !r) return fail(r.error());
    }
  }
  return tx->commit();
}

Result<void> delete_asset(sqlite3* conn, std::string_view asset_id) {
  {
    auto tx = Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    if (auto r = execute(conn, SQL_DELETE_ASSET, asset_id); !r) return fail(r.error());
    if (auto r = execute_with_owned_text(conn, SQL_DELETE_SETTING, "detached:" + std::string(asset_id)); !r) {
      return fail(r.error());
    }
    if (auto r = tx->commit(); !r) return r;
  }
  return purge_pending_files(conn);
}

}  // namespace vantrel::db
