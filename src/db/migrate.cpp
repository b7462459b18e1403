// init_database: the schema, the one migration, and the start-up tidying.
#include "db/migrate.h"

#include "db/asset_store.h"
#include "db/cleanup.h"
#include "db/managed_files.h"
#include "db/orphans.h"
#include "db/schema.h"
#include "db/search_index.h"
#include "db/settings.h"
#include "db/sql.h"

namespace vantrel::db {

Result<std::optional<std::string>> read_analyses_table_sql(sqlite3* conn) {
  return query_optional_text(conn, SQL_READ_ANALYSES_TABLE_SQL);
}

Result<void> migrate_asset_analyses(sqlite3* conn) {
  auto sql = read_analyses_table_sql(conn);
  if (!sql) return std::unexpected(sql.error());
  if (!*sql || (*sql)->find("'chapters'") != std::string::npos) return {};

  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  // A v2 table left by some earlier failure would hold stale rows; it is
  // rebuilt from the current table.
  const std::string steps[] = {
      "DROP TABLE IF EXISTS asset_analyses_v2",
      asset_analyses_table_sql("asset_analyses_v2"),
      "INSERT INTO asset_analyses_v2(id,asset_id,kind,content,created_at) "
      "SELECT id,asset_id,kind,content,created_at FROM asset_analyses",
      "DROP TABLE asset_analyses",
      "ALTER TABLE asset_analyses_v2 RENAME TO asset_analyses",
  };
  for (const std::string& step : steps) {
    if (auto r = execute(conn, step); !r) return std::unexpected(r.error());
  }
  return tx->commit();
}

Result<void> init_database(sqlite3* conn, const std::filesystem::path& default_cache_dir) {
  if (auto r = run_schema(conn); !r) return r;
  if (auto r = migrate_asset_analyses(conn); !r) return r;

  {
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = adopt_orphan_media(conn); !r) return r;
    if (auto r = tx->commit(); !r) return r;
  }

  if (auto r = purge_pending_files(conn); !r) return r;
  // What a killed run was still writing; a folder that cannot be read is no
  // reason to refuse the start.
  (void)remove_stale_temp_files_in_caches(conn);

  if (auto r = ensure_search_index(conn); !r) return std::unexpected(r.error());
  if (auto r = backfill_asset_fts(conn); !r) return std::unexpected(r.error());

  auto cache = get_setting(conn, SETTING_CACHE);
  if (!cache) return std::unexpected(cache.error());
  if (!*cache) return set_cache_root(conn, default_cache_dir);
  return {};
}

}  // namespace vantrel::db
