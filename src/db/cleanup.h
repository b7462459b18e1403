// Deleting files of the media cache, and deleting an asset.
//
// Media files are never deleted when their rows go: triggers queue the paths
// in `pending_file_cleanup`, and purge_pending_files later deletes each queued
// file that nothing references any more, only when it is a managed file of a
// registered cache root. A file whose deletion fails stays queued for the next
// purge.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "base/error.h"

namespace vantrel::db {

// Runs the whole purge in one BEGIN IMMEDIATE transaction. Must be called
// with no transaction open (a nested BEGIN is the database's error). The
// caller holds the database lock.
Result<void> purge_pending_files(sqlite3* conn);

// Deletes one asset in a transaction of its own (the triggers queue its files
// and remove its dependent rows; a busy asset fails with the delete guard's
// message), deletes its "detached:" setting, commits, then purges. An id with
// no asset is no error.
Result<void> delete_asset(sqlite3* conn, std::string_view asset_id);

}  // namespace vantrel::db
