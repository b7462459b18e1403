// Database start-up: bring a freshly opened connection to the current schema
// and tidy what an earlier run left behind, before anything else uses it.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::db {

inline constexpr std::string_view SQL_READ_ANALYSES_TABLE_SQL =
    "SELECT sql FROM sqlite_master WHERE type='table' AND name='asset_analyses'";

// The stored CREATE text of asset_analyses, or std::nullopt when the table
// does not exist.
Result<std::optional<std::string>> read_analyses_table_sql(sqlite3* conn);

// Rebuilds an asset_analyses made before the kind 'chapters' existed, keeping
// every row, in one transaction (rolled back on error). A current or missing
// table is left alone.
Result<void> migrate_asset_analyses(sqlite3* conn);

// Runs, in order, stopping at the first error: the schema; the
// asset_analyses migration; adoption of orphaned media (one transaction); the
// purge of queued files; the full-text backfill of assets without a row; and,
// when no cache is set, `default_cache_dir` as the media cache. Uses the
// connection directly (it runs before the shared state exists), outside any
// transaction.
Result<void> init_database(sqlite3* conn, const std::filesystem::path& default_cache_dir);

}  // namespace vantrel::db
