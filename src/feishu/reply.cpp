// lark-cli reply parsing. The brace scan finds the end of each candidate
// object with a string-aware bracket count and then parses exactly that slice
// with the depth-limited reader, so a candidate costs one pass over its own
// bytes; the total is capped by CLI_REPLY_SCAN_BUDGET. Objects are walked in
// the JSON library's member order, which is ascending byte order of names.
#include "feishu/reply.h"

#include <array>
#include <vector>

#include "base/json.h"
#include "base/unicode.h"

namespace vantrel::feishu {

namespace {

using nlohmann::json;

// Only direct member names are compared with this list, whatever their values. One match is enough
// for parse_cli_json to prefer an object over notices and progress objects printed around it.
constexpr std::array<std::string_view, 11> REPLY_MARKER_KEYS = {
    "ok",        "data",      "code",     "identities", "verification_url", "verification_uri_complete",
    "base_token", "app_token", "table_id", "tables",     "items"};

constexpr std::array<std::string_view, 5> BASE_TOKEN_KEYS = {"base_token", "baseToken", "app_token", "appToken",
                                                             "created_base_token"};
constexpr std::array<std::string_view, 4> TABLE_ID_KEYS = {"table_id", "tableId", "default_table_id",
                                                           "defaultTableId"};
// The search never descends into the values of these members, so a nested object or array under
// one of them cannot supply a result and uses up no visits.
constexpr std::array<std::string_view, 6> KEY_SEARCH_SKIPPED_KEYS = {"app_id",   "open_id",    "space_id",
                                                                     "node_token", "tenant_key", "folder_token"};

using Path = std::vector<std::string_view>;

// Order is priority: find_base_token_in_output lets the first path holding a non-blank string
// decide, so nested places come before the bare top-level names. The views point at string
// literals, which keeps the static table valid for the whole run.
const std::vector<Path>& base_token_paths() {
  static const std::vector<Path> paths = {
      {"data", "base", "base_token"}, {"data", "base", "app_token"}, {"data", "app", "app_token"},
      {"data", "app", "base_token"},  {"data", "base_token"},        {"data", "app_token"},
      {"data", "created_base_token"}, {"base", "base_token"},        {"base", "app_token"},
      {"base_token"},                 {"app_token"}};
  return paths;
}

// The bare "id" comes last because it is the least specific name; anything found there must still
// pass is_table_id_form.
const std::vector<Path>& table_id_paths() {
  static const std::vector<Path> paths = {{"data", "table", "id"},
                                          {"data", "table", "table_id"},
                                          {"data", "table_id"},
                                          {"data", "default_table_id"},
                                          {"data", "id"},
                                          {"table", "id"},
                                          {"table", "table_id"},
                                          {"table_id"},
                                          {"default_table_id"},
                                          {"id"}};
  return paths;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool all_ascii_alnum(std::string_view text) {
  for (char c : text) {
    if (!is_ascii_alnum(c)) return false;
  }
  return true;
}

const json* member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// The result points into `reply` and must not outlive it. A member holding JSON null still gives a
// non-null pointer, which candidate() then turns away because it is not a string.
const json* at_path(const json& reply, const Path& path) {
  const json* node = &reply;
  for (std::string_view name : path) {
    node = member(*node, name);
    if (node == nullptr) return nullptr;
  }
  return node;
}

// A JSON string whose trimmed text is not empty: its trimmed text.
std::optional<std::string> candidate(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string_view trimmed = base::trim_white_space(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Where the object that opens at `from` closes (one past its "}"), counting
// brackets outside strings; nothing when the text ends first. Adds the bytes
// looked at to `scanned`.
std::optional<std::size_t> object_end(std::string_view text, std::size_t from, std::size_t& scanned) {
  int depth = 0;
  base::JsonStringTracker strings;
  for (std::size_t i = from; i < text.size(); ++i) {
    ++scanned;
    const char c = text[i];
    // A brace inside a string must not count: in {"a":"}"} the first "}" is text, and the object
    // ends at the second.
    if (strings.in_string(c)) continue;
    if (c == '{' || c == '[') {
      if (++depth > CLI_REPLY_MAX_DEPTH) return std::nullopt;
    } else if (c == '}' || c == ']') {
      // Only the depth is counted, not which bracket closes which. "{]" is refused here because
      // the last closer is not "}", while "{[}}" gets an end and is left for the JSON parser to
      // reject.
      if (--depth == 0) return c == '}' ? std::optional<std::size_t>(i + 1) : std::nullopt;
      if (depth < 0) return std::nullopt;
    }
  }
  return std::nullopt;
}

bool has_marker_member(const json& object) {
  for (const auto& [name, value] : object.items()) {
    if (contains(REPLY_MARKER_KEYS, name)) return true;
  }
  return false;
}

struct SearchState {
  KeySearch search;
  int visits = 0;
};

// A bare "id" is too common to accept anywhere, so it counts only under "table" or "tables". Base
// token names are accepted under any parent.
bool key_accepted(const SearchState& state, std::string_view name, std::string_view parent) {
  if (state.search == KeySearch::base_token) return contains(BASE_TOKEN_KEYS, name);
  if (contains(TABLE_ID_KEYS, name)) return true;
  return name == "id" && (parent == "table" || parent == "tables");
}

bool value_form(const SearchState& state, std::string_view text) {
  return state.search == KeySearch::base_token ? is_base_token_form(text) : is_table_id_form(text);
}

// Depth-first search in which an object's own strings are tried before its nested values, so a
// match here beats a deeper one below the same object. `state` is shared by the whole recursion,
// which makes the visit limit a total rather than one per branch.
std::optional<std::string> visit(const json& value, std::string_view parent, int level, SearchState& state) {
  // Levels 0 to 6 are examined, and arrays use up a level just as objects do. Once the visits run
  // out, each remaining call returns here at once.
  if (level >= KEY_SEARCH_MAX_LEVEL || state.visits >= KEY_SEARCH_MAX_VISITS) return std::nullopt;
  ++state.visits;
  if (value.is_array()) {
    std::size_t seen = 0;
    for (const json& element : value) {
      if (seen++ == KEY_SEARCH_ARRAY_ITEMS) break;
      // Elements inherit the array's own name as parent; that is how
      // {"tables":[{"id":"tblabc123"}]} passes the "id" rule in key_accepted.
      if (auto found = visit(element, parent, level + 1, state)) return found;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (const auto& [name, inner] : value.items()) {
    // Names come in byte order, so with two well-formed tokens in one object "app_token" is
    // returned before "base_token". A string of the wrong form is passed over and does not end the
    // search.
    if (!key_accepted(state, name, parent) || !inner.is_string()) continue;
    const std::string& text = inner.get_ref<const std::string&>();
    if (value_form(state, text)) return std::string(base::trim_white_space(text));
  }
  for (const auto& [name, inner] : value.items()) {
    if (contains(KEY_SEARCH_SKIPPED_KEYS, name)) continue;
    if (auto found = visit(inner, name, level + 1, state)) return found;
  }
  return std::nullopt;
}

// Keeps the hint readable: a name containing a comma, a space or non-ASCII text would blur the
// comma-separated list.
bool hint_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

Result<std::string> value_or_hint(std::optional<std::string> value, const json& reply, const char* sentence) {
  if (value) return std::move(*value);
  return fail(std::string(sentence) + reply_keys_hint(reply));
}

}  // namespace

// The length is measured after trimming. A table id of ten or more characters, such as
// "tblabcdefg", also passes, so the member name has to tell the two kinds apart.
bool is_base_token_form(std::string_view text) {
  std::string_view t = base::trim_white_space(text);
  return t.size() >= 10 && t.size() <= 64 && all_ascii_alnum(t);
}

bool is_table_id_form(std::string_view text) {
  std::string_view t = base::trim_white_space(text);
  return t.size() >= 9 && t.size() <= 64 && t.starts_with("tbl") && all_ascii_alnum(t);
}

Result<json> parse_cli_json(std::string_view output) {
  // Output that is one JSON object is returned at once, with no marker needed. A top-level array
  // falls through to the scan, which picks up the objects inside it: [{"ok":true}] yields
  // {"ok":true}.
  if (auto whole = base::parse_json(output, CLI_REPLY_MAX_DEPTH); whole && whole->is_object()) {
    return std::move(*whole);
  }
  std::vector<json> objects;
  std::size_t scanned = 0;
  std::size_t pos = 0;
  while (pos < output.size() && objects.size() < CLI_REPLY_MAX_OBJECTS) {
    const std::size_t brace = output.find('{', pos);
    if (brace == std::string_view::npos) break;
    const auto end = object_end(output, brace, scanned);
    std::optional<json> read;
    if (end) {
      // The slice is charged a second time for the parse, so a 100-byte object costs 200 bytes of
      // the budget.
      scanned += *end - brace;
      if (auto parsed = base::parse_json(output.substr(brace, *end - brace), CLI_REPLY_MAX_DEPTH);
          parsed && parsed->is_object()) {
        read = std::move(*parsed);
      }
    }
    // Going over the budget fails the whole reply, even when objects were already read. The check
    // follows each candidate, so the last one may overshoot.
    if (scanned > CLI_REPLY_SCAN_BUDGET) return fail(CLI_REPLY_INVALID);
    if (read) {
      objects.push_back(std::move(*read));
      // Continuing after the closing brace keeps nested objects from becoming candidates of their
      // own.
      pos = *end;
    } else {
      // Advancing by one byte lets a real object inside a broken one be found: in `{x {"ok":true}`
      // the first brace never closes, and the next attempt starts at the second.
      pos = brace + 1;
    }
  }
  if (objects.empty()) return fail(CLI_REPLY_INVALID);
  // Searching backwards makes the latest marked object win. Without a marker the latest non-empty
  // object is taken, and if all are empty the result is an empty object, not an error.
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    if (has_marker_member(*it)) return std::move(*it);
  }
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    if (!it->empty()) return std::move(*it);
  }
  return std::move(objects.back());
}

std::optional<std::string> find_json_string_by_key(const json& value, KeySearch search) {
  SearchState state{search};
  return visit(value, "", 0, state);
}

std::optional<std::string> find_base_token_in_output(const json& reply) {
  for (const Path& path : base_token_paths()) {
    if (auto found = candidate(at_path(reply, path))) {
      if (is_base_token_form(*found)) return found;
      // A non-blank string of the wrong form ends the path lookup; lower-priority paths are not
      // tried, and the bounded search decides instead.
      break;
    }
  }
  return find_json_string_by_key(reply, KeySearch::base_token);
}

std::optional<std::string> find_table_id_in_output(const json& reply) {
  for (const Path& path : table_id_paths()) {
    if (auto found = candidate(at_path(reply, path))) {
      if (is_table_id_form(*found)) return found;
      break;
    }
  }
  // Reached when the fixed paths gave no well-formed id. Only the first table is looked at here,
  // with "table_id" consulted just when "id" holds no usable string; the search below can still
  // reach later tables.
  if (const json* tables = at_path(reply, {"data", "tables"}); tables != nullptr && tables->is_array() &&
                                                                !tables->empty()) {
    const json& first = (*tables)[0];
    auto found = candidate(member(first, "id"));
    if (!found) found = candidate(member(first, "table_id"));
    if (found && is_table_id_form(*found)) return found;
  }
  return find_json_string_by_key(reply, KeySearch::table_id);
}

std::string reply_keys_hint(const json& reply) {
  if (!reply.is_object()) return {};
  std::vector<std::string> names;
  auto take = [&](std::string name) {
    // Rejected names take up no slot. The limit is shared and top-level names go first, so ten
    // plain ones leave no room for those under "data". Values never enter the message.
    if (names.size() < REPLY_HINT_MAX_KEYS && hint_name_ok(name)) names.push_back(std::move(name));
  };
  for (const auto& [name, value] : reply.items()) take(name);
  if (const json* data = member(reply, "data"); data != nullptr && data->is_object()) {
    for (const auto& [name, value] : data->items()) take("data." + name);
  }
  if (names.empty()) return {};
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ',';
    joined += name;
  }
  return "（返回键：" + joined + "）";
}

// This builder and the four after it differ only in their sentence; the reply is read only when
// the value is absent.
Result<std::string> comment_table_id_error(std::optional<std::string> id, const json& reply) {
  return value_or_hint(std::move(id), reply, "新建评论子表未返回有效表 ID");
}
Result<std::string> asset_table_id_error(std::optional<std::string> id, const json& reply) {
  return value_or_hint(std::move(id), reply, "新建「作品素材库」未返回有效表 ID");
}
Result<std::string> base_token_error(std::optional<std::string> token, const json& reply) {
  return value_or_hint(std::move(token), reply, "新建多维表格未返回有效 App Token");
}
Result<std::string> new_base_table_id_error(std::optional<std::string> id, const json& reply) {
  return value_or_hint(std::move(id), reply, "新建多维表格未返回有效作品主表 ID");
}
Result<std::string> link_base_token_error(std::optional<std::string> token, const json& reply) {
  return value_or_hint(std::move(token), reply, "链接中未解析出有效多维表格 App Token");
}


const nlohmann::json& json_at(const nlohmann::json& value, const std::vector<const char*>& path) {
  // One shared null serves every failed lookup, so the returned reference is valid even then. On
  // success it refers into `value`, so callers must keep that alive, and an explicit null looks
  // the same as a missing member.
  static const nlohmann::json null_value;
  const nlohmann::json* node = &value;
  for (const char* name : path) {
    if (!node->is_object()) return null_value;
    auto it = node->find(name);
    if (it == node->end()) return null_value;
    node = &*it;
  }
  return *node;
}

bool reply_said_not_ok(const nlohmann::json& reply) {
  const nlohmann::json& ok = json_at(reply, {"ok"});
  // The type test has to come first, because get<bool>() throws on a value that is not a boolean.
  // A missing "ok" or the string "false" therefore counts as no refusal.
  return ok.is_boolean() && !ok.get<bool>();
}

}  // namespace vantrel::feishu
