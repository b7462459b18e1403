// Syncing works of the library, with their comments, into the bound Feishu
// base: one record per work in the works table and one per comment in the
// comment table, addressed by sync keys the page chooses. The table
// feishu_sync_log remembers, per key, the table and record last written, so a
// work synced again overwrites its own record and a comment already there is
// not sent again.
//
// Records travel through one of two channels: the open platform's HTTPS API
// with a tenant access token obtained at the start of each call (mode
// "https"), or the user's own lark-cli and its generic "api" command (every
// other mode). Both give the same three outcomes: the reply document, "record
// gone" (a PUT whose record Feishu no longer has), or an error.
//
// Two syncs at once (the page's auto-sync queue and a manual batch) would
// both create a record for the same new key, each deciding from its own copy
// of the log; one process-wide mutex therefore serialises whole syncs, from
// reading the log to writing it. It is always taken before the database lock,
// never while holding it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/op_args.h"
#include "db/state.h"
#include "feishu/config_view.h"
#include "feishu/http_client.h"

namespace vantrel::feishu {

inline constexpr std::size_t FEISHU_REPLY_LIMIT = 524288;
inline constexpr std::int64_t FEISHU_CODE_RECORD_GONE = 1254043;
inline constexpr std::int64_t FEISHU_CODE_FIELDS_MISSING = 1254045;
inline constexpr std::size_t CLI_DATA_BUDGET = 28000;
inline constexpr std::size_t CLI_DATA_LIMIT = 30000;
inline constexpr int SHORTEN_MAX_PASSES = 8;
inline constexpr std::size_t SHORTEN_THRESHOLD_BYTES = 200;
inline constexpr std::size_t SHORTEN_KEEP_FLOOR_BYTES = 160;
inline constexpr std::chrono::seconds CLI_WRITE_TIMEOUT{30};
inline constexpr std::size_t SYNC_BATCH_MAX = 100;
inline constexpr std::size_t SYNC_KEY_MAX_BYTES = 300;
inline constexpr std::size_t RECORD_ID_MAX_BYTES = 128;

inline constexpr const char* FEISHU_REPLY_TOO_LARGE = "飞书响应体过大";
inline constexpr const char* FEISHU_REPLY_UNREADABLE = "飞书响应解析失败";
inline constexpr const char* FEISHU_FIELDS_MISSING =
    "目标飞书数据表缺少标准字段，请点击在当前多维表格中创建标准库或一键新建";
inline constexpr const char* CLI_NOT_FOUND_FOR_WRITE = "未找到飞书 CLI（lark-cli）";
inline constexpr const char* CLI_WRITE_FAILED = "飞书 CLI 同步失败，请确认 lark-cli 已登录并具备多维表格写权限";
inline constexpr const char* CLI_DATA_TOO_LONG = "单条同步内容超出飞书 CLI 命令行长度限制";
inline constexpr const char* SYNC_ITEMS_MISSING = "Missing sync items";
inline constexpr const char* SYNC_BATCH_SIZE = "单次同步支持 1 至 100 条素材";
inline constexpr const char* SYNC_NOT_CONFIGURED = "请先在「设置与诊断」配置飞书多维表格";
inline constexpr const char* SYNC_CONFIG_INVALID = "飞书多维表格配置无效";
inline constexpr const char* SYNC_APP_CREDENTIALS = "请完善飞书 App ID 与 App Secret";
inline constexpr const char* SYNC_TOKEN_FAILED = "获取飞书访问令牌失败";
inline constexpr const char* SYNC_CREATE_GONE = "飞书多维表格新增记录失败";
inline constexpr const char* SYNC_NO_RECORD_ID = "飞书返回缺少有效 record_id";

// A write's outcome: the reply document, or the record named by a PUT is gone.
struct WriteOutcome {
  bool record_gone = false;
  nlohmann::json reply;
};

// The open-platform request: POST (or PUT for exactly "PUT") of `body` as
// compact JSON to origin + path, with a bearer token when one is given.
Result<WriteOutcome> feishu_https_request(std::string_view origin, const std::optional<std::string>& token,
                                          std::string_view method, std::string_view path,
                                          const nlohmann::json& body, const HttpTransport& transport = {});

// The outcome of an open-platform reply body (at most FEISHU_REPLY_LIMIT
// bytes) with its status: parsed before the status is judged.
Result<WriteOutcome> judge_feishu_reply(bool put, long status, std::string_view body);

// What one record write of a sync needs.
struct FeishuWriteChannel {
  FeishuConfig config;
  std::string api_base;
  std::optional<std::string> access_token;
  std::optional<std::filesystem::path> cli_path;
  HttpTransport transport;
};

Result<WriteOutcome> feishu_api_write(const FeishuWriteChannel& channel, std::string_view method,
                                      std::string_view path, const nlohmann::json& body);

// The long-text field with the most bytes (later names win ties).
std::pair<std::string, std::size_t> longest_long_text_field(const nlohmann::json& fields);
// The data text of `body` shortened toward CLI_DATA_BUDGET (a copy is cut;
// `body` is not changed).
std::string shortened_cli_data(const nlohmann::json& body, std::string data);

// The open-platform origin: the build setting, or a test build's loopback
// stand-in from VANTREL_TEST_FEISHU_ORIGIN.
std::string feishu_open_api_origin();

struct SyncOptions {
  std::string api_base = feishu_open_api_origin();
  HttpTransport transport;
};

// The body of syncFeishu: {comments, created, mode, updated}.
Result<nlohmann::json> sync_feishu(db::AppState& state, const OpArgs& args, const SyncOptions& options = {});

}  // namespace vantrel::feishu
