// The library database's schema: one script in two batches, run on every
// start against the open connection (init_database runs them).
//
// Everything is created "IF NOT EXISTS", so the script never alters a table an
// earlier start made; only the view asset_documents and the trigger
// delete_unshared_media are dropped and made anew, so their current
// definitions always win. Batch two also puts jobs left "running" back in the
// queue. Column order is part of the contract: statements insert with
// positional VALUES lists, and files written by earlier starts must keep
// working.
#pragma once

#include <sqlite3.h>

#include <string>

#include "base/error.h"

namespace vantrel::db {

// The text of the two batches. The platform web origins (build settings) are
// part of the view and trigger texts.
const std::string& schema_batch_one();
const std::string& schema_batch_two();

// The current definition of asset_analyses under another table name (the
// migration builds the new table under a temporary name).
std::string asset_analyses_table_sql(const std::string& table_name);

// Runs batch one, then batch two; the first failing statement ends it.
Result<void> run_schema(sqlite3* conn);

// The message of the delete guard on a busy asset.
inline constexpr const char* ASSET_BUSY_MESSAGE = "该素材仍在处理中，请等待当前任务结束";

}  // namespace vantrel::db
