// The `import` operation: the user picks one video, audio file or picture,
// which is copied into the media cache as a managed file and recorded as a
// private asset of the platform "local" in the collection "本地素材".
//
// The dialog and the copy run without the database lock; the rows are written
// afterwards under the lock in a transaction of their own. The picked file
// is only read, and only when it is a regular file: it is opened without
// blocking and checked with fstat on the open descriptor before the first
// read, so a named pipe or a device cannot hang the worker. Every failure
// after the copy deletes the copy.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/state.h"
#include "platform/app_host.h"

namespace vantrel::library {

inline constexpr const char* LOCAL_COLLECTION = "本地素材";
inline constexpr const char* NOT_A_REGULAR_FILE = "Not a regular file";

// Body of the operation: shows the open-file dialog and imports the pick.
// Reply: the new asset's document, or JSON null when the dialog was cancelled.
Result<nlohmann::json> import_local_file(db::AppState& state, platform::AppHost& host);

// Imports the file at `picked` (what the dialog answered).
Result<nlohmann::json> import_picked_file(db::AppState& state, const std::filesystem::path& picked);

// "video", "audio" or "image_note" for a lower-cased extension.
std::string_view import_content_type(std::string_view ext);

// The document of one asset from the view asset_documents; the no-row error
// when there is no such asset.
Result<nlohmann::json> read_asset_document(sqlite3* conn, std::string_view asset_id);

}  // namespace vantrel::library
