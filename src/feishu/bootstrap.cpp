// Base bootstrap, table listing and link resolve through lark-cli.
#include "feishu/bootstrap.h"

#include "base/unicode.h"
#include "build_config.h"
#include "feishu/cli_probe.h"
#include "feishu/config_view.h"
#include "feishu/login.h"
#include "feishu/reply.h"

namespace vantrel::feishu {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Sets up or inspects a Feishu base by running lark-cli and reading ids out of its JSON replies.
// bootstrap_feishu_base checks the tool and the login, obtains the works table and then the
// comment table, and saves both ids last, so an earlier error leaves the stored settings
// untouched. When a creation reply carries no table id, the tables are listed and matched by name
// instead. resolve_feishu_url changes nothing: it turns a link into a base token and reports which
// of the two standard tables that base has.
constexpr std::chrono::seconds NEW_BASE_TIMEOUT{45};
constexpr std::chrono::seconds ASSET_TABLE_TIMEOUT{45};
constexpr std::chrono::seconds COMMENT_TABLE_TIMEOUT{30};
constexpr std::chrono::seconds TABLE_LIST_TIMEOUT{20};
constexpr std::chrono::seconds URL_RESOLVE_TIMEOUT{20};
constexpr std::size_t TABLE_LIST_MAX = 100;
constexpr std::size_t TABLE_NAME_MAX_CHARS = 64;
constexpr std::size_t TABLE_NAMES_SHOWN = 30;


// One creation step: run, parse (before the exit status is looked at), and
// refuse an unsuccessful exit or "ok": false with `refused`.
Result<json> creation_step(const fs::path& tool, const std::vector<std::string>& args, std::chrono::seconds timeout,
                           const char* refused) {
  auto run = run_lark_cli(tool, args, timeout);
  if (!run) return fail(run.error());
  auto reply = parse_cli_json(run->stdout_bytes);
  if (!reply) return fail(reply.error());
  // A run that fails without printing JSON has already returned the parser's error above, so
  // `refused` is seen only when the reply could be read.
  if (!run->success || reply_said_not_ok(*reply)) return fail(refused);
  return std::move(*reply);
}

// Finds a standard table's id by name in a fresh listing: the works table when `asset` is true,
// otherwise the comment table.
std::optional<std::string> listed_id(const fs::path& tool, const std::string& token, bool asset) {
  auto tables = list_base_tables(tool, token);
  if (!tables) return std::nullopt;  // a failed listing counts as no match
  auto entry = asset ? find_asset_table(std::move(*tables)) : find_comment_table(std::move(*tables));
  if (!entry) return std::nullopt;
  return entry->table_id;
}

// For token "abc" and table "tbl1" this gives the web origin followed by "/base/abc?table=tbl1".
std::string fallback_link(const std::string& token, const std::string& asset_table_id) {
  return std::string(build::FEISHU_WEB_ORIGIN) + "/base/" + token + "?table=" + asset_table_id;
}

// The comment table's id, or nothing when any part of the step failed.
std::optional<std::string> comment_table(const fs::path& tool, const std::string& token, bool named_base) {
  // A base the user named may already hold a comment table, which is then bound instead of
  // creating another. A base created a moment ago is not asked, which saves a run of the tool.
  if (named_base) {
    if (auto bound = listed_id(tool, token, false)) return bound;
  }
  auto reply = creation_step(tool,
                             {"base", "+table-create", "--as", "user", "--base-token", token, "--name",
                              COMMENT_TABLE_NAME, "--fields", std::string(COMMENT_TABLE_LAYOUT), "--json"},
                             COMMENT_TABLE_TIMEOUT, "comment table refused");
  if (!reply) return std::nullopt;
  auto id = find_table_id_in_output(*reply);
  // The table may exist although the reply did not give its id, so a listing is tried before the
  // step gives up.
  if (!id) id = listed_id(tool, token, false);
  auto checked = comment_table_id_error(std::move(id), *reply);
  if (!checked) return std::nullopt;
  return std::move(*checked);
}

}  // namespace

// The vector is taken by value so that the matching entry can be moved out. Callers that still
// need their list pass a copy, as resolve_feishu_url does. With duplicate names the first one
// listed wins.
std::optional<BaseTableEntry> find_asset_table(std::vector<BaseTableEntry> tables) {
  for (BaseTableEntry& entry : tables) {
    if (entry.table_name == ASSET_TABLE_NAME) return std::move(entry);
  }
  return std::nullopt;
}

std::optional<BaseTableEntry> find_comment_table(std::vector<BaseTableEntry> tables) {
  for (BaseTableEntry& entry : tables) {
    if (entry.table_name == COMMENT_TABLE_NAME) return std::move(entry);
  }
  return std::nullopt;
}

Result<std::vector<BaseTableEntry>> list_base_tables(const fs::path& tool, std::string_view base_token) {
  auto run = run_lark_cli(tool, {"base", "+table-list", "--as", "user", "--base-token", std::string(base_token), "--json"},
                          TABLE_LIST_TIMEOUT);
  if (!run) return fail(run.error());
  auto reply = parse_cli_json(run->stdout_bytes);
  if (!reply) return fail(reply.error());
  if (!run->success || reply_said_not_ok(*reply)) return fail(TABLE_LIST_REFUSED);

  const json* array = nullptr;
  // The first path that holds an array wins, so {"data":{"tables":[...]}} matches on the second
  // try. The bare "data" path comes last and serves a reply whose data is itself the array.
  for (const auto& path : std::vector<std::vector<const char*>>{{"data", "items"}, {"data", "tables"}, {"items"},
                                                                {"tables"}, {"data"}}) {
    const json& value = json_at(*reply, path);
    if (value.is_array()) {
      array = &value;
      break;
    }
  }
  std::vector<BaseTableEntry> tables;
  // A reply with no array in these places counts as a base without tables, not as an error.
  if (array == nullptr) return tables;
  std::size_t examined = 0;
  for (const json& element : *array) {
    // Skipped elements count too: the 101st element ends the loop even if fewer than 100 entries
    // were kept.
    if (examined++ == TABLE_LIST_MAX) break;
    const json* id = nullptr;
    // `table_id` is preferred; when it is absent or not a string, `id` is tried, and an element
    // with neither is skipped.
    if (const json& v = json_at(element, {"table_id"}); v.is_string()) {
      id = &v;
    } else if (const json& w = json_at(element, {"id"}); w.is_string()) {
      id = &w;
    }
    if (id == nullptr) continue;
    // Trimming comes before the form check, so spaces around an id do not cost the entry, while a
    // malformed id drops it.
    std::string table_id(base::trim_white_space(id->get_ref<const std::string&>()));
    if (!is_table_id_form(table_id)) continue;
    std::string name;
    if (const json& v = json_at(element, {"name"}); v.is_string()) {
      name = v.get<std::string>();
    } else if (const json& w = json_at(element, {"table_name"}); w.is_string()) {
      name = w.get<std::string>();
    }
    // The find functions compare names exactly, so a name with stray spaces around it matches only
    // because it is trimmed here. An entry without a name is kept with an empty one.
    name = std::string(base::cut_code_points(base::trim_white_space(name), TABLE_NAME_MAX_CHARS));
    tables.push_back({std::move(table_id), std::move(name)});
  }
  return tables;
}

Result<json> bootstrap_feishu_base(db::AppState& state, std::optional<std::string_view> base_token_arg) {
  auto tool = require_lark_cli();
  if (!tool) return fail(tool.error());
  auto status = feishu_cli_auth_status(*tool);
  if (!status) return fail(status.error());
  // operator[] adds a null for an absent member, so a missing, null or non-boolean `userReady`
  // counts as not logged in.
  if (const json& ready = (*status)["userReady"]; !ready.is_boolean() || !ready.get<bool>()) {
    return fail(LOGIN_REQUIRED);
  }
  std::string token;
  if (base_token_arg) token = std::string(base::trim_white_space(*base_token_arg));
  // An absent or blank token selects a new base. Anything else must have the form of a token
  // before it reaches a command line.
  const bool named_base = !token.empty();
  if (named_base && !is_base_token_form(token)) return fail(BASE_TOKEN_INVALID);

  std::string asset_table_id;
  std::string base_url;
  if (!named_base) {
    auto reply = creation_step(*tool,
                               {"base", "+base-create", "--as", "user", "--name", NEW_BASE_NAME, "--table-name",
                                ASSET_TABLE_NAME, "--fields", std::string(ASSET_TABLE_LAYOUT), "--json"},
                               NEW_BASE_TIMEOUT, NEW_BASE_REFUSED);
    if (!reply) return fail(reply.error());
    // The token has to be settled first, because the listing that stands in for a missing table id
    // needs it.
    auto new_token = base_token_error(find_base_token_in_output(*reply), *reply);
    if (!new_token) return fail(new_token.error());
    token = std::move(*new_token);
    auto id = find_table_id_in_output(*reply);
    if (!id) id = listed_id(*tool, token, true);
    auto checked = new_base_table_id_error(std::move(id), *reply);
    if (!checked) return fail(checked.error());
    asset_table_id = std::move(*checked);
    base_url = fallback_link(token, asset_table_id);
    for (const auto& path : std::vector<std::vector<const char*>>{{"data", "base", "url"}, {"data", "url"}, {"url"}}) {
      const json& link = json_at(*reply, path);
      // Values that are blank or not strings are passed over. The first real link ends the search
      // even when the check rejects it, and the link built above then stays.
      if (!link.is_string() || base::is_blank(link.get_ref<const std::string&>())) continue;
      auto vetted = check_official_feishu_url(base::trim_white_space(link.get_ref<const std::string&>()),
                                              TABLE_LINK_INVALID, TABLE_LINK_UNAUTHORISED);
      if (vetted) base_url = std::move(*vetted);
      break;
    }
  } else {
    // The base exists already, so the caller's token is used as it stands and the reply is
    // searched for a table id alone.
    auto reply = creation_step(*tool,
                               {"base", "+table-create", "--as", "user", "--base-token", token, "--name",
                                ASSET_TABLE_NAME, "--fields", std::string(ASSET_TABLE_LAYOUT), "--json"},
                               ASSET_TABLE_TIMEOUT, ASSET_TABLE_REFUSED);
    if (!reply) return fail(reply.error());
    auto id = find_table_id_in_output(*reply);
    if (!id) id = listed_id(*tool, token, true);
    auto checked = asset_table_id_error(std::move(id), *reply);
    if (!checked) return fail(checked.error());
    asset_table_id = std::move(*checked);
    base_url = fallback_link(token, asset_table_id);
  }

  // This runs once the works table is certain, because a failure here is no error: the id stays
  // empty and the result carries a warning.
  std::optional<std::string> comment_table_id = comment_table(*tool, token, named_base);

  // No appId or appSecret is passed, so save_feishu_config keeps the stored ones, and in mode
  // "cli" it does not demand them. An empty commentTableId is accepted there as "no comment
  // table".
  json settings = {{"mode", "cli"},
                   {"baseToken", token},
                   {"assetTableId", asset_table_id},
                   {"commentTableId", comment_table_id.value_or("")},
                   {"autoSync", true}};
  auto guard = db::lock_database(state);
  if (!guard) return fail(guard.error());
  // The tool has just answered, so the view is told that it is available without asking the probe.
  auto summary = save_feishu_config(guard->conn(), settings, true);
  if (!summary) return fail(summary.error());
  return json{{"summary", std::move(*summary)},
              {"baseUrl", base_url},
              {"warning", comment_table_id ? json(nullptr) : json(COMMENT_TABLE_WARNING)}};
}

// `max` limits the names kept, not the entries looked at: "a", "", "b", "c" with a maximum of 2
// gives "a" and "b".
std::vector<std::string> non_empty_strings(const std::vector<BaseTableEntry>& tables, std::size_t max) {
  std::vector<std::string> names;
  for (const BaseTableEntry& entry : tables) {
    if (names.size() >= max) break;
    if (!entry.table_name.empty()) names.push_back(entry.table_name);
  }
  return names;
}

Result<json> resolve_feishu_url(std::string_view url) {
  auto tool = require_lark_cli();
  if (!tool) return fail(tool.error());
  // The link is checked before the tool sees it, and the checked form is what goes on the command
  // line.
  auto link = check_official_feishu_url(url, TABLE_LINK_INVALID, TABLE_LINK_UNAUTHORISED);
  if (!link) return fail(link.error());
  auto run = run_lark_cli(*tool, {"base", "+url-resolve", "--as", "user", "--url", *link, "--json"},
                          URL_RESOLVE_TIMEOUT);
  if (!run) return fail(run.error());
  auto reply = parse_cli_json(run->stdout_bytes);
  if (!reply) return fail(reply.error());
  if (!run->success || reply_said_not_ok(*reply)) return fail(LINK_NOT_RESOLVED);
  auto token = link_base_token_error(find_base_token_in_output(*reply), *reply);
  if (!token) return fail(token.error());
  auto tables = list_base_tables(*tool, *token);
  if (!tables) return fail(tables.error());
  json names = non_empty_strings(*tables, TABLE_NAMES_SHOWN);
  auto asset = find_asset_table(*tables);
  auto comment = find_comment_table(*tables);
  const std::string asset_id = asset ? asset->table_id : std::string();
  // A comment table is reported only together with a works table; alone it does not make the base
  // compatible, and its id is left empty.
  const std::string comment_id = asset && comment ? comment->table_id : std::string();
  return json{{"baseToken", *token},         {"tableId", asset_id},     {"assetTableId", asset_id},
              {"commentTableId", comment_id}, {"compatible", bool(asset)}, {"tableNames", std::move(names)}};
}

}  // namespace vantrel::feishu
