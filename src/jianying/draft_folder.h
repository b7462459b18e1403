// JianYing draft folders: the front end builds the draft's two documents, the
// back end creates a new folder in the chosen drafts root, copies the work's
// original video into it and fills in the paths only it knows.
//
// A draft is built in a hidden folder beside the drafts and renamed to its
// final name only once everything in it is written and synced, never onto an
// existing name, so a drafts root only ever gains complete drafts, even when
// the program is killed half-way. The database lock is held only to look the
// original up and open it: the copy, however large, runs from the open
// descriptor after the lock is released.
#pragma once

#include <sqlite3.h>

#include <chrono>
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

// The hidden folder a draft is built in: this prefix and a UUID. JianYing
// skips hidden folders; one left by a killed save is removed by a later save
// once it is this old (a save of another running program may still be
// filling a younger one).
inline constexpr std::string_view DRAFT_BUILD_PREFIX = ".vantrel-draft-";
inline constexpr std::chrono::seconds DRAFT_BUILD_STALE_AGE{3600};

// Removes the build folders (DRAFT_BUILD_PREFIX + UUID, real folders, not
// links) directly inside `root` last written more than `age` ago; returns how
// many. Entries that cannot be read or removed are passed over.
std::size_t remove_stale_draft_builds(const std::filesystem::path& root, std::chrono::seconds age);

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

#ifdef VANTREL_TEST_BUILD
// Tests: called with the folder being built once the original is copied,
// before the documents are written (nullptr: none).
void set_draft_copied_hook_for_testing(void (*hook)(const std::filesystem::path& built));
#endif

// Writes one draft into `drafts_root`. Reply: the draft folder's path as a
// JSON string, or {hasVideo, path} when `reportMedia` is true. Takes the
// database lock itself, only around the look-up of the original.
Result<nlohmann::json> write_jianying_draft(db::AppState& state, const std::filesystem::path& drafts_root,
                                            const OpArgs& args);

}  // namespace vantrel::jianying
