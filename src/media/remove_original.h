// The `removeOriginal` operation: giving up an asset's local original and the
// files made from it, at the user's request (force) or automatically once a
// video and every other copy of its work are transcribed (setting
// `autoDelete` "true"). Files are never deleted here: their paths are queued
// in `pending_file_cleanup` inside the dispatcher's transaction, and the
// dispatcher purges the queue after the commit, so a failed commit never
// leaves rows naming a deleted file.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "base/error.h"

namespace vantrel::media {

// Runs on the locked connection inside the dispatcher's transaction.
Result<void> remove_original_media(sqlite3* conn, std::string_view asset_id, bool force);

}  // namespace vantrel::media
