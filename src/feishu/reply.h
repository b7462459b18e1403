// Reading what lark-cli printed. The tool answers in JSON, but its standard
// output may carry notices, progress lines or several objects around the
// answer; parse_cli_json turns such output into the one reply object, and the
// finders look for a base token or a table id in it, first at the places the
// tool is known to put them, then by a bounded search of the whole reply.
//
// Nothing here judges a reply ("ok", "code"): each caller does that. The
// error builders at the end turn "no token/table id found" into the user's
// message followed by the names the reply did carry, so a report says what
// the tool answered instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vantrel::feishu {

inline constexpr std::size_t CLI_REPLY_MAX_OBJECTS = 32;
inline constexpr int KEY_SEARCH_MAX_VISITS = 512;
inline constexpr int KEY_SEARCH_MAX_LEVEL = 7;
inline constexpr std::size_t KEY_SEARCH_ARRAY_ITEMS = 16;
inline constexpr std::size_t REPLY_HINT_MAX_KEYS = 10;
// Bytes the brace scan may look at in total before it gives up: a few
// thousand unfinished "{" would otherwise cost a read to the end of the output
// each.
inline constexpr std::size_t CLI_REPLY_SCAN_BUDGET = 64u << 20;
// Nesting allowed in a reply; the tool's replies are a few levels deep.
inline constexpr int CLI_REPLY_MAX_DEPTH = 64;

inline constexpr const char* CLI_REPLY_INVALID = "飞书 CLI 返回格式无效";

// The reply object in the captured output, or CLI_REPLY_INVALID.
Result<nlohmann::json> parse_cli_json(std::string_view output);

// A base token (10 to 64 ASCII letters and digits) or a table id ("tbl" and
// 6 to 61 more letters and digits), trimmed, or nothing.
std::optional<std::string> find_base_token_in_output(const nlohmann::json& reply);
std::optional<std::string> find_table_id_in_output(const nlohmann::json& reply);

enum class KeySearch { base_token, table_id };
// The bounded search of the whole value (at most KEY_SEARCH_MAX_VISITS values,
// KEY_SEARCH_ARRAY_ITEMS elements per array, KEY_SEARCH_MAX_LEVEL levels).
std::optional<std::string> find_json_string_by_key(const nlohmann::json& value, KeySearch search);

// "（返回键：a,b,data.c）" listing at most 10 plain member names of the reply
// and of its "data" object, or "" when there are none.
std::string reply_keys_hint(const nlohmann::json& reply);

// The value at a path of member names; null where a member is missing or a
// step is not an object.
const nlohmann::json& json_at(const nlohmann::json& value, const std::vector<const char*>& path);

// True only when the reply's "ok" member is the boolean false.
bool reply_said_not_ok(const nlohmann::json& reply);

// The shape rules shared with the settings.
bool is_base_token_form(std::string_view text);
bool is_table_id_form(std::string_view text);

// The value when present, else the sentence followed by reply_keys_hint.
Result<std::string> comment_table_id_error(std::optional<std::string> id, const nlohmann::json& reply);
Result<std::string> asset_table_id_error(std::optional<std::string> id, const nlohmann::json& reply);
Result<std::string> base_token_error(std::optional<std::string> token, const nlohmann::json& reply);
Result<std::string> new_base_table_id_error(std::optional<std::string> id, const nlohmann::json& reply);
Result<std::string> link_base_token_error(std::optional<std::string> token, const nlohmann::json& reply);

}  // namespace vantrel::feishu
