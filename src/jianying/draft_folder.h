// JianYing draft folders: the front end builds the draft's two documents, the
// back end creates a new folder in the chosen drafts root, copies the work's
// original video into it and fills in the paths only it knows.
//
// A folder is created exclusively (never reused), each JSON file lands under
// its final name by a rename, and any failure after the folder was created
// removes it again, so a drafts root only ever gains complete drafts. The
// database lock is held only to look the original up and open it: the copy,
// however large, runs from the open descriptor after the lock is released.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"
#include "db/state.h"

namespace vantrel::jianying {

inline constexpr std::size_t DRAFT_JSON_LIMIT = 10485760;  // bytes of each document text
inline constexpr int DRAFT_JSON_DEPTH = 127;
inline constexpr int DRAFT_SUFFIX_LIMIT = 9999;

inline constexpr const char* INVALID_DRAFT_FOLDER_NAME = "非法草稿目录名";

// Removes every element whose member "type" is exactly the string "video";
// every other element stays, in order.
void remove_video_tracks(nlohmann::json& tracks);

// The folder-name rule: not blank, no leading ".", no trailing space or ".",
// no "..", none of / \ * : ? " < > |, no control character, and a device
// stem (text before the first ".", white space cut at its end, upper-cased)
// that is not one a Windows reader of a shared drafts folder refuses.
bool is_valid_draft_folder_name(std::string_view name);

// The member `key` of `args` (required text, at most DRAFT_JSON_LIMIT bytes)
// parsed as a JSON object nested at most DRAFT_JSON_DEPTH levels.
Result<nlohmann::json> check_draft_json(const OpArgs& args, std::string_view key);

// Writes one draft into `drafts_root`. Reply: the draft folder's path as a
// JSON string, or {hasVideo, path} when `reportMedia` is true. Takes the
// database lock itself, only around the look-up of the original.
Result<nlohmann::json> write_jianying_draft(db::AppState& state, const std::filesystem::path& drafts_root,
                                            const OpArgs& args);

}  // namespace vantrel::jianying
