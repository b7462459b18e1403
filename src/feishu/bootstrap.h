// Making a Feishu base ready for sync through lark-cli, and the two standard
// tables the sync writes into. The records that the sync sends are keyed by
// the column names of these layouts: they are the contract between the
// program and the user's tables.
//
// Bootstrap either creates a new base whose first table is the works table,
// or creates the works table in a base the caller names (binding an existing
// comment table there), adds the comment table, and stores both in the
// settings with the command-line channel and automatic sync on. Every
// lark-cli run happens before the database lock is taken.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/state.h"

namespace vantrel::feishu {

// The works table "作品素材库" (21 fields) and the comment table "笔记评论库"
// (8 fields), as the one argument after "--fields".
inline constexpr std::string_view ASSET_TABLE_LAYOUT =
    R"([{"name":"唯一键","type":"text"},{"name":"来源平台","type":"select","options":[{"name":"抖音"},{"name":"小红书"},{"name":"视频号"},{"name":"哔哩哔哩"},{"name":"本地"}]},{"name":"内容形态","type":"select","options":[{"name":"视频"},{"name":"图文"},{"name":"音频"}]},{"name":"采集来源","type":"select","options":[{"name":"单篇"},{"name":"列表"},{"name":"热目录"},{"name":"导入"}]},{"name":"工作流状态","type":"select","options":[{"name":"待精修"},{"name":"已拆解"},{"name":"已二创"},{"name":"已合规"}]},{"name":"合规等级","type":"select","options":[{"name":"绿"},{"name":"黄"},{"name":"橙"},{"name":"红"}]},{"name":"项目集","type":"text"},{"name":"作品标题","type":"text"},{"name":"博主昵称","type":"text"},{"name":"作品链接","type":"text"},{"name":"点赞数","type":"number"},{"name":"收藏数","type":"number"},{"name":"评论数","type":"number"},{"name":"分享数","type":"number"},{"name":"藏赞比","type":"text"},{"name":"作品正文","type":"text"},{"name":"原话题标签","type":"text"},{"name":"原始逐字稿/OCR","type":"text"},{"name":"AI精修与二创稿","type":"text"},{"name":"爆款拆解与合规结论","type":"text"},{"name":"采集时间","type":"text"}])";
inline constexpr std::string_view COMMENT_TABLE_LAYOUT =
    R"([{"name":"作品唯一键","type":"text"},{"name":"作品标题","type":"text"},{"name":"评论级别","type":"select","options":[{"name":"一级评论"},{"name":"二级评论"}]},{"name":"评论人昵称","type":"text"},{"name":"评论内容","type":"text"},{"name":"点赞数","type":"number"},{"name":"回复数","type":"number"},{"name":"采集时间","type":"text"}])";

inline constexpr const char* ASSET_TABLE_NAME = "作品素材库";
inline constexpr const char* COMMENT_TABLE_NAME = "笔记评论库";
inline constexpr const char* NEW_BASE_NAME = "Vantrel 内容资产库";

inline constexpr const char* LOGIN_REQUIRED = "请先点击「一键授权飞书」完成飞书账号登录";
inline constexpr const char* NEW_BASE_REFUSED = "创建飞书多维表格失败，请确认已授予多维表格权限";
inline constexpr const char* ASSET_TABLE_REFUSED = "在目标多维表格中创建「作品素材库」失败，请确认具备编辑权限";
inline constexpr const char* TABLE_LIST_REFUSED = "读取飞书多维表格清单失败";
inline constexpr const char* COMMENT_TABLE_WARNING =
    "主表「作品素材库」已创建并自动绑定，但评论子表创建失败，可在「高级设置」补充评论子表 ID，无需重复建表";
inline constexpr const char* TABLE_LINK_INVALID = "无效飞书表格链接";
inline constexpr const char* TABLE_LINK_UNAUTHORISED = "仅支持官方飞书多维表格域名";
inline constexpr const char* LINK_NOT_RESOLVED = "无法解析该飞书链接，请确认链接有效且已登录飞书";

struct BaseTableEntry {
  std::string table_id;
  std::string table_name;  // trimmed, at most 64 characters, possibly empty
};

// The tables of a base, in the tool's order (at most the first 100 listed).
Result<std::vector<BaseTableEntry>> list_base_tables(const std::filesystem::path& tool, std::string_view base_token);

// The first entry named exactly "作品素材库" / "笔记评论库".
std::optional<BaseTableEntry> find_asset_table(std::vector<BaseTableEntry> tables);
std::optional<BaseTableEntry> find_comment_table(std::vector<BaseTableEntry> tables);

// The body of feishuCliBootstrap: {baseUrl, summary, warning}.
Result<nlohmann::json> bootstrap_feishu_base(db::AppState& state, std::optional<std::string_view> base_token);

// The body of feishuCliResolveUrl: {assetTableId, baseToken, commentTableId,
// compatible, tableId, tableNames}.
Result<nlohmann::json> resolve_feishu_url(std::string_view url);

// The names that are not empty, in order, at most `max`.
std::vector<std::string> non_empty_strings(const std::vector<BaseTableEntry>& tables, std::size_t max);

}  // namespace vantrel::feishu
