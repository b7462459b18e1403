// The Feishu sync settings: which base and tables receive synced works and
// comments, through which channel ("cli": the user's lark-cli; "https": the
// open platform with an app's App ID and App Secret), and whether the page
// syncs each new capture on its own.
//
// Stored as the setting "feishu_config": one compact JSON object of exactly
// seven members in name order, the App Secret only in protected form (see
// secret_box.h). The page's view never holds the secret, only whether one is
// stored. A stored value that cannot be read (hand-edited, cut short) reads as
// no settings in the view and in a save, so the settings page keeps working
// and a save repairs the row; the sync refuses it. No error text echoes the
// stored text.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"
#include "db/state.h"

namespace vantrel::feishu {

inline constexpr const char* FEISHU_CONFIG_KEY = "feishu_config";

inline constexpr const char* MODE_INVALID = "同步通道仅支持 cli 或 https";
inline constexpr const char* BASE_TOKEN_INVALID = "多维表格 App Token 格式无效";
inline constexpr const char* ASSET_TABLE_ID_INVALID = "作品主表 ID 格式无效（需以 tbl 开头）";
inline constexpr const char* COMMENT_TABLE_ID_INVALID = "评论子表 ID 格式无效（需以 tbl 开头）";
inline constexpr const char* HTTPS_APP_ID_REQUIRED = "HTTPS 模式需要填写飞书 App ID";
inline constexpr const char* HTTPS_APP_SECRET_REQUIRED = "HTTPS 模式需要填写飞书 App Secret";
inline constexpr const char* FEISHU_CONFIG_UNREADABLE = "飞书同步设置无法读取，请重新保存";

struct FeishuConfig {
  std::string mode;
  std::string base_token;
  std::string asset_table_id;
  std::string comment_table_id;
  std::string app_id;
  std::string app_secret;  // the secret itself ("" when none, locked or undecryptable)
  bool auto_sync = true;
  // The stored protected text when it was not decrypted (the key is missing,
  // the text was changed, or the key's keyring is locked); kept by a save
  // that sets no secret.
  std::optional<std::string> undecryptable_secret;
  // The secret is stored and its key is in a keyring this run has not
  // opened: it is set, only not readable yet.
  bool secret_locked = false;
};

// Nothing when no settings are stored; FEISHU_CONFIG_UNREADABLE when the
// stored text is not JSON. The caller holds the database lock.
Result<std::optional<FeishuConfig>> load_feishu_config(sqlite3* conn);

// Validates `args`, merges them with the stored settings, writes the row and
// returns the view read back. The caller holds the database lock.
Result<nlohmann::json> save_feishu_config(sqlite3* conn, const OpArgs& args, bool cli_available);

// The page's view {appId, assetTableId, autoSync, baseToken, cliAvailable,
// commentTableId, hasSecret, mode, secretLocked}. Unreadable stored settings
// read as none. A locked secret counts as set (`hasSecret`) and is marked
// `secretLocked`.
Result<nlohmann::json> feishu_config_view(sqlite3* conn, bool cli_available);

// Before the database lock, for the operation `op` about to run under it:
// gets the App Secret's data key ready so that nothing under the lock calls
// the Secret Service. Only a stored secret protected with the keyring's key,
// or a secret to protect, gets the keyring asked at all: the poll only looks
// (never a prompt); a save that has a secret to protect may show the
// keyring's unlock prompt once. Takes the lock briefly itself to see what is
// stored.
void ready_data_key(db::AppState& state, std::string_view op, const OpArgs& args);

// The view of a loaded configuration (nothing: no settings).
nlohmann::json feishu_config_view_of(const std::optional<FeishuConfig>& config, bool cli_available);

}  // namespace vantrel::feishu
