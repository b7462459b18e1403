// What the dispatcher hands a handler (OpCall), the handlers that live in
// main (the general operations and the glue around other modules' bodies),
// and FeatureHooks: the bodies that other modules provide, wired in one table
// in dispatch.cpp. A hook that is still null makes its operations fail with
// op_not_available before anything else happens (before any dialog).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"
#include "db/state.h"
#include "main/dispatch.h"
#include "platform/app_host.h"

namespace vantrel::main {

struct OpCall {
  std::string_view op;
  db::AppState& state;
  platform::AppHost& host;
  const OpArgs& args;
  // Stage 2 only: the locked connection, inside the dispatcher's transaction.
  sqlite3* conn = nullptr;
  // `snapshot` and `saveFeishuConfig` only: the lark-cli probe's answer.
  bool cli_available = false;
};

using OpHandler = Result<OpReply> (*)(OpCall&);

// Bodies owned by other modules. Each signature is the one its module
// exports; wiring is setting the pointer in dispatch.cpp.
struct FeatureHooks {
  // media download and extraction
  Result<nlohmann::json> (*ensure_media_cached)(db::AppState&, std::string_view asset_id, bool cover) = nullptr;
  Result<nlohmann::json> (*extract_media)(db::AppState&, std::string_view asset_id, std::string_view kind) = nullptr;
  Result<void> (*remove_original_media)(sqlite3*, std::string_view asset_id, bool force) = nullptr;
  // hot folder
  Result<std::string> (*set_hot_folder)(sqlite3*, const std::filesystem::path& folder) = nullptr;
  Result<std::int64_t> (*scan_hot_folder)(db::AppState&, std::int64_t settle_ms) = nullptr;
  Result<void> (*clear_hot_folder)(sqlite3*) = nullptr;
  // extension export
  Result<std::filesystem::path> (*export_bundled_extension)(platform::AppHost&) = nullptr;
  // Feishu
  Result<nlohmann::json> (*save_feishu_config)(sqlite3*, const OpArgs&, bool cli_available) = nullptr;
  Result<nlohmann::json> (*sync_feishu)(db::AppState&, const OpArgs&) = nullptr;
  Result<nlohmann::json> (*feishu_cli_status)() = nullptr;
  Result<nlohmann::json> (*start_feishu_login)() = nullptr;
  Result<nlohmann::json> (*finish_feishu_login)() = nullptr;
  Result<nlohmann::json> (*resolve_feishu_url)(std::string_view url) = nullptr;
  Result<nlohmann::json> (*bootstrap_feishu_base)(db::AppState&, std::optional<std::string_view> base_token) = nullptr;
  // creator publishing
  Result<std::string> (*creator_center_origin)(std::string_view platform) = nullptr;
  Result<std::string> (*publish_page_url)(std::string_view platform, std::optional<std::string_view> type) = nullptr;
  Result<nlohmann::json> (*save_publish_draft)(sqlite3*, const OpArgs&) = nullptr;
  Result<nlohmann::json> (*prepare_creator_draft)(sqlite3*, const OpArgs&) = nullptr;
  Result<void> (*mark_publish_draft_status)(sqlite3*, std::string_view id, std::string_view status) = nullptr;
  Result<void> (*delete_publish_draft)(sqlite3*, std::string_view id) = nullptr;
  // JianYing drafts
  Result<nlohmann::json> (*write_jianying_draft)(sqlite3*, const std::filesystem::path& folder, const OpArgs&) = nullptr;
  // update check
  Result<nlohmann::json> (*check_update)() = nullptr;
  Result<std::string> (*check_update_download_url)(std::string_view url) = nullptr;
};

// The table of dispatch.cpp.
const FeatureHooks& features();

// ---------------------------------------------------------------------------
// Helpers of the general operations.

// Reads `base64` (required text) and decodes it strictly; a malformed text
// fails with the decoder's description of its first fault.
Result<std::vector<std::uint8_t>> decode_base64_arg(const OpArgs& args);

// True when any byte is not an ASCII letter, digit, "_" or "-" (false for "").
bool contains_unsafe_id_char(std::string_view text);

// The asset's first media file, or nothing (every failure dropped).
std::optional<std::filesystem::path> first_asset_media_path(sqlite3* conn, std::string_view asset_id);

// Shows the file in the file manager; whether that worked.
bool reveal_owned_path(const std::filesystem::path& path);

// The file-name rule of saveOriginal and saveExport. `filename` is the
// caller's member (used when a non-empty text); `source` is the original's
// path for saveOriginal, absent for saveExport. Fails with
// "Invalid export filename".
Result<std::string> export_file_name(std::optional<std::string_view> filename,
                                     const std::optional<std::filesystem::path>& source);

// Writes `bytes` (or copies `source`) to `destination` through a new file in
// the destination's folder that is then renamed over it, so a failure never
// leaves a truncated file where the user's file was.
Result<void> write_file_replacing(const std::filesystem::path& destination, std::string_view bytes);
Result<void> copy_file_replacing(const std::filesystem::path& source, const std::filesystem::path& destination);

// Path text for a reply: invalid UTF-8 bytes become U+FFFD.
std::string path_reply_text(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Handlers that live in main (general_ops.cpp, link_ops.cpp, feature_glue.cpp).

// stage 2
Result<OpReply> glossary_op(OpCall&);
Result<OpReply> save_analysis_op(OpCall&);
Result<OpReply> delete_persona_op(OpCall&);
Result<OpReply> unbind_creator_account_op(OpCall&);
Result<OpReply> auto_delete_op(OpCall&);

// stage 1
Result<OpReply> delete_asset_op(OpCall&);
Result<OpReply> reveal_original_op(OpCall&);
Result<OpReply> save_original_op(OpCall&);
Result<OpReply> save_export_op(OpCall&);
Result<OpReply> cache_pick_op(OpCall&);
Result<OpReply> open_cache_op(OpCall&);
Result<OpReply> open_hot_folder_op(OpCall&);
Result<OpReply> open_original_page_op(OpCall&);
Result<OpReply> open_creator_profile_op(OpCall&);

// Glue around other modules' bodies (feature_glue.cpp).
Result<OpReply> ensure_original_op(OpCall&);
Result<OpReply> cache_cover_op(OpCall&);
Result<OpReply> media_op(OpCall&);
Result<OpReply> remove_original_op(OpCall&);  // stage 2
Result<OpReply> hot_folder_pick_op(OpCall&);
Result<OpReply> hot_folder_scan_op(OpCall&);
Result<OpReply> hot_folder_clear_op(OpCall&);  // stage 2
Result<OpReply> open_bundled_extension_op(OpCall&);
Result<OpReply> save_feishu_config_op(OpCall&);  // stage 2 after the probe
Result<OpReply> sync_feishu_op(OpCall&);
Result<OpReply> feishu_cli_status_op(OpCall&);
Result<OpReply> feishu_cli_login_start_op(OpCall&);
Result<OpReply> feishu_cli_login_finish_op(OpCall&);
Result<OpReply> feishu_cli_resolve_url_op(OpCall&);
Result<OpReply> feishu_cli_bootstrap_op(OpCall&);
Result<OpReply> save_publish_draft_op(OpCall&);         // stage 2
Result<OpReply> mark_publish_draft_status_op(OpCall&);  // stage 2
Result<OpReply> delete_publish_draft_op(OpCall&);       // stage 2
Result<OpReply> prepare_creator_draft_op(OpCall&);
Result<OpReply> open_creator_center_op(OpCall&);
Result<OpReply> save_jianying_draft_op(OpCall&);
Result<OpReply> check_update_op(OpCall&);
Result<OpReply> open_update_url_op(OpCall&);

// Whether a removeOriginal call asks for the forced removal (only JSON true).
bool is_forced_removal(const OpArgs& args);

}  // namespace vantrel::main
