// The workspace snapshot (see snapshot.h). Members are written in the order
// the page's document lists them; each list is the rows of one query, every
// row already a JSON text, joined with commas.
#include "library/snapshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "build_config.h"
#include "db/managed_files.h"
#include "db/settings.h"
#include "db/sql.h"
#include "feishu/config_view.h"

namespace vantrel::library {
namespace {

// The asset documents, newest first: the same statement as a plain read of
// the view. The local paths each document names are found in its text here
// (top_level_json_members), not by JSON functions in SQL: every mention of
// `doc` in the statement would build the document again, and building it
// once into a materialized table writes the whole library to a temporary
// file on every poll.
constexpr std::string_view SQL_SNAPSHOT_ASSETS =
    "SELECT doc FROM asset_documents ORDER BY doc->>'$.updatedAt' DESC";
constexpr std::string_view SQL_SNAPSHOT_COLLECTIONS =
    "SELECT json_object('id',id,'name',name) FROM collections ORDER BY name";
// `wrong` is the first wrong variant as a JSON value (null for an empty list).
constexpr std::string_view SQL_SNAPSHOT_GLOSSARY =
    "SELECT json_object('wrong',wrong_variants_json->'$[0]','right',canonical_term) "
    "FROM glossary_terms ORDER BY rowid";
constexpr std::string_view SQL_SNAPSHOT_CREATOR_ACCOUNTS =
    "SELECT json_object('id',id,'platform',platform,'nickname',nickname,'handle',handle,"
    "'avatarUrl',avatar_url,'updatedAt',updated_at) FROM creator_accounts ORDER BY updated_at DESC";
constexpr std::string_view SQL_SNAPSHOT_PUBLISH_DRAFTS =
    "SELECT json_object('id',id,'assetId',asset_id,'platform',platform,'publishType',publish_type,"
    "'title',title,'body',body,'tags',json(tags_json),"
    "'aiDeclared',json(CASE WHEN ai_declared<>0 THEN 'true' ELSE 'false' END),"
    "'status',status,'createdAt',created_at,'updatedAt',updated_at) "
    "FROM publish_drafts ORDER BY updated_at DESC, rowid DESC LIMIT 200";
constexpr std::string_view SQL_SNAPSHOT_PAIRINGS = "SELECT json_quote(extension_id) FROM bridge_pairings ORDER BY rowid";
// The oldest 20 captures; the rest follow once these are applied.
constexpr std::string_view SQL_SNAPSHOT_CAPTURES =
    "SELECT json_object('id',id,'envelope',json(envelope)) FROM captures ORDER BY rowid LIMIT 20";
constexpr std::string_view SQL_SNAPSHOT_PERSONAS =
    "SELECT json_object('id',id,'profile',json(profile_json)) FROM brand_personas ORDER BY updated_at DESC";
constexpr std::string_view SQL_SNAPSHOT_JOBS = "SELECT doc FROM job_docs";

// A small value of our own making as JSON text. Invalid UTF-8 (possible only
// in a folder path typed elsewhere) becomes U+FFFD rather than failing the
// whole snapshot.
std::string small_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends `"name":[row,row,...]` from a query whose first column is JSON text.
Result<void> append_list(std::string& out, sqlite3* conn, std::string_view name, std::string_view sql) {
  auto stmt = db::Statement::prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  out += ",\"";
  out += name;
  out += "\":[";
  bool first = true;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (!first) out += ',';
    first = false;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
    if (text == nullptr) {
      out += "null";
    } else {
      out.append(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), 0)));
    }
  }
  out += ']';
  return {};
}

// The paths that failed the file check while one snapshot was built.
using Refused = std::vector<std::string>;

// Admits one named path unless it was admitted before; paths that fail the
// managed-file check are skipped (the asset is listed all the same) and noted.
void admit_path(sqlite3* conn, platform::AppHost& host, AdmittedFiles& admitted, std::string_view path,
                Refused& refused) {
  if (path.empty() || admitted.contains(path)) return;
  auto checked = db::check_managed_file(conn, std::filesystem::path(path));
  if (!checked) {
    refused.emplace_back(path);
    return;
  }
  host.admit_local_file(*checked);
  admitted.add(std::string(path));
}

void admit_image_list(sqlite3* conn, platform::AppHost& host, AdmittedFiles& admitted, std::string_view list,
                      Refused& refused) {
  if (list.empty() || list == "[]") return;
  auto parsed = base::parse_json(list);
  if (!parsed || !parsed->is_array()) return;
  for (const nlohmann::json& item : *parsed) {
    if (item.is_string()) admit_path(conn, host, admitted, item.get_ref<const std::string&>(), refused);
  }
}

// A path member's raw value: a JSON string is decoded, anything else (null)
// names no file.
void admit_path_value(sqlite3* conn, platform::AppHost& host, AdmittedFiles& admitted, std::string_view raw,
                      Refused& refused) {
  if (raw.empty() || raw.front() != '"') return;
  auto parsed = base::parse_json(raw);
  if (parsed && parsed->is_string()) {
    admit_path(conn, host, admitted, parsed->get_ref<const std::string&>(), refused);
  }
}

std::string_view column_view(const db::Statement& stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), column))};
}

constexpr std::array<std::string_view, 3> PATH_MEMBERS = {"localImages", "mediaLocalPath", "audioLocalPath"};

Result<void> append_assets(std::string& out, sqlite3* conn, platform::AppHost& host, AdmittedFiles& admitted,
                           Refused& refused) {
  auto stmt = db::Statement::prepare(conn, SQL_SNAPSHOT_ASSETS);
  if (!stmt) return std::unexpected(stmt.error());
  out += "\"assets\":[";
  bool first = true;
  std::array<std::optional<std::string_view>, PATH_MEMBERS.size()> paths;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (!first) out += ',';
    first = false;
    const std::string_view doc = column_view(*stmt, 0);
    out += doc;
    // Each path is checked on the same connection; the statement above stays
    // open, which SQLite allows for reads. In the order the page lists them:
    // the pictures, the original, the extracted audio.
    if (!top_level_json_members(doc, PATH_MEMBERS, paths)) continue;
    if (paths[0]) admit_image_list(conn, host, admitted, *paths[0], refused);
    if (paths[1]) admit_path_value(conn, host, admitted, *paths[1], refused);
    if (paths[2]) admit_path_value(conn, host, admitted, *paths[2], refused);
  }
  out += ']';
  return {};
}

// Index just past the JSON string that starts at `i` (a quote), or npos.
std::size_t skip_string(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;  // the escaped character, whatever it is
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Index just past the JSON value that starts at `i`, or npos.
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '[' || s[i] == '{') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// What a snapshot's text was built from. Equal sources give equal text.
struct Sources {
  sqlite3* conn = nullptr;
  platform::AppHost* host = nullptr;
  std::string file;  // the main database file ("" in memory)
  std::int64_t data_version = 0;
  std::int64_t own_changes = 0;
  std::uint16_t port = 0;
  bool cli_available = false;
  std::string key_id;
  std::string public_key;
  // The Feishu view as sent: whether the stored secret can be read depends
  // on a key outside the database (a keyring may be unlocked later).
  std::string feishu;

  bool operator==(const Sources&) const = default;
};

Result<Sources> current_sources(sqlite3* conn, platform::AppHost& host, const SnapshotInputs& inputs) {
  auto stmt = db::Statement::prepare(conn, "PRAGMA data_version");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  Sources sources;
  sources.conn = conn;
  sources.host = &host;
  const char* file = sqlite3_db_filename(conn, "main");
  sources.file = file != nullptr ? file : "";
  sources.data_version = *row ? sqlite3_column_int64(stmt->get(), 0) : -1;
  sources.own_changes = sqlite3_total_changes64(conn);
  sources.port = inputs.port;
  sources.cli_available = inputs.cli_available;
  sources.key_id = inputs.rules_key.key_id;
  sources.public_key = inputs.rules_key.public_key_base64;
  auto feishu = feishu::feishu_config_view(conn, inputs.cli_available);
  if (!feishu) return std::unexpected(feishu.error());
  sources.feishu = small_json_text(*feishu);
  return sources;
}

Result<std::string> assemble(sqlite3* conn, platform::AppHost& host, const SnapshotInputs& inputs,
                             std::string_view feishu, AdmittedFiles& admitted, Refused& refused);

}  // namespace

struct AdmittedFiles::LastReply {
  Sources sources;
  std::string tag;
  // Alive only while someone still holds the text (a reply being sent).
  std::weak_ptr<const std::string> text;
  Refused refused;
};

AdmittedFiles::AdmittedFiles() = default;
AdmittedFiles::~AdmittedFiles() = default;

bool AdmittedFiles::contains(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return paths_.find(std::string(path)) != paths_.end();
}

void AdmittedFiles::add(std::string path) {
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(path));
}

bool top_level_json_members(std::string_view text, std::span<const std::string_view> keys,
                            std::span<std::optional<std::string_view>> values) {
  for (auto& v : values) v.reset();
  constexpr auto npos = std::string_view::npos;
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return false;
  i = skip_space(text, i + 1);
  if (i < text.size() && text[i] == '}') return true;
  while (i < text.size()) {
    if (text[i] != '"') return false;
    const std::size_t key_end = skip_string(text, i);
    if (key_end == npos) return false;
    // Keys are compared as written: the ones looked for need no escapes.
    const std::string_view key = text.substr(i + 1, key_end - i - 2);
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return false;
    const std::size_t value_start = skip_space(text, i + 1);
    const std::size_t value_end = skip_value(text, value_start);
    if (value_end == npos || value_end == value_start) return false;
    for (std::size_t k = 0; k < keys.size() && k < values.size(); ++k) {
      if (keys[k] == key) values[k] = text.substr(value_start, value_end - value_start);
    }
    i = skip_space(text, value_end);
    if (i >= text.size()) return false;
    if (text[i] == '}') return skip_space(text, i + 1) == text.size();
    if (text[i] != ',') return false;
    i = skip_space(text, i + 1);
  }
  return false;
}

std::size_t AdmittedFiles::size() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

AdmittedFiles& process_admitted_files() {
  static AdmittedFiles files;
  return files;
}

Result<std::string> build_snapshot(sqlite3* conn, platform::AppHost& host, const db::AppState& state,
                                   bool cli_available) {
  SnapshotInputs inputs;
  inputs.port = state.bridge_port;
  inputs.cli_available = cli_available;
  return build_snapshot(conn, host, inputs);
}

Result<std::string> build_snapshot(sqlite3* conn, platform::AppHost& host, const SnapshotInputs& inputs) {
  auto text = snapshot_text(conn, host, inputs);
  if (!text) return std::unexpected(text.error());
  return **text;
}

Result<std::shared_ptr<const std::string>> snapshot_text(sqlite3* conn, platform::AppHost& host,
                                                         const db::AppState& state, bool cli_available) {
  SnapshotInputs inputs;
  inputs.port = state.bridge_port;
  inputs.cli_available = cli_available;
  return snapshot_text(conn, host, inputs);
}

Result<std::shared_ptr<const std::string>> snapshot_text(sqlite3* conn, platform::AppHost& host,
                                                         const SnapshotInputs& inputs) {
  auto reply = snapshot_reply(conn, host, inputs, {});
  if (!reply) return std::unexpected(reply.error());
  return std::move(reply->text);
}

namespace {

// The tag of a snapshot's text: its length and a 64-bit hash of it, written
// as the window writes the tags of other replies.
std::string text_tag(std::string_view text) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(std::hash<std::string_view>{}(text)));
  return std::to_string(text.size()) + "-" + hash;
}

}  // namespace

Result<SnapshotReply> snapshot_reply(sqlite3* conn, platform::AppHost& host, const SnapshotInputs& inputs,
                                     std::string_view held_tag) {
  AdmittedFiles& admitted = inputs.admitted != nullptr ? *inputs.admitted : process_admitted_files();
  // Read before anything else: a commit of another connection while the
  // text is built moves data_version past this value, so the next poll
  // builds again rather than trusting text that may be older than its key.
  auto sources = current_sources(conn, host, inputs);
  if (!sources) return std::unexpected(sources.error());
  std::lock_guard lock(admitted.last_reply_mutex());
  auto& last = admitted.last_reply();
  if (last && last->sources == *sources) {
    if (!last->refused.empty()) {
      Refused still;
      for (const std::string& path : last->refused) admit_path(conn, host, admitted, path, still);
      last->refused = std::move(still);
    }
    if (!held_tag.empty() && held_tag == last->tag) return SnapshotReply{nullptr, last->tag};
    if (auto text = last->text.lock()) return SnapshotReply{std::move(text), last->tag};
  }
  last.reset();
  Refused refused;
  auto text = assemble(conn, host, inputs, sources->feishu, admitted, refused);
  if (!text) return std::unexpected(text.error());
  auto shared = std::make_shared<const std::string>(std::move(*text));
  std::string tag = text_tag(*shared);
  last = std::make_unique<AdmittedFiles::LastReply>(
      AdmittedFiles::LastReply{std::move(*sources), tag, shared, std::move(refused)});
  return SnapshotReply{std::move(shared), std::move(tag)};
}

namespace {

Result<std::string> assemble(sqlite3* conn, platform::AppHost& host, const SnapshotInputs& inputs,
                             std::string_view feishu, AdmittedFiles& admitted, Refused& refused) {
  // The document is about as large as the last one: reserving that up front
  // saves the copies and fresh pages of growing a buffer of many megabytes.
  static std::atomic<std::size_t> last_size{0};
  std::string out;
  out.reserve(std::max<std::size_t>(64 * 1024, last_size.load(std::memory_order_relaxed) / 16 * 17));
  out += '{';

  if (auto r = append_assets(out, conn, host, admitted, refused); !r) return std::unexpected(r.error());

  auto rules = trust::active_capture_rules(conn, inputs.rules_key);
  if (!rules) return std::unexpected(rules.error());
  out += ",\"rules\":";
  out += small_json_text(*rules);

  out += ",\"port\":";
  out += std::to_string(inputs.port);
  out += ",\"appVersion\":";
  out += small_json_text(vantrel::build::VERSION);

  auto cache = db::get_setting(conn, db::SETTING_CACHE);
  if (!cache) return std::unexpected(cache.error());
  auto auto_delete = db::get_setting(conn, db::SETTING_AUTO_DELETE);
  if (!auto_delete) return std::unexpected(auto_delete.error());
  auto hot_folder = db::get_setting(conn, db::SETTING_HOT_FOLDER);
  if (!hot_folder) return std::unexpected(hot_folder.error());
  nlohmann::json settings = nlohmann::json::object();
  settings["cache"] = *cache ? nlohmann::json(**cache) : nlohmann::json(nullptr);
  settings["autoDelete"] = *auto_delete && **auto_delete == "true";
  settings["hotFolder"] = *hot_folder ? nlohmann::json(**hot_folder) : nlohmann::json(nullptr);
  out += ",\"settings\":";
  out += small_json_text(settings);

  out += ",\"feishu\":";
  out += feishu;

  const std::pair<std::string_view, std::string_view> lists[] = {
      {"collections", SQL_SNAPSHOT_COLLECTIONS},   {"glossary", SQL_SNAPSHOT_GLOSSARY},
      {"creatorAccounts", SQL_SNAPSHOT_CREATOR_ACCOUNTS}, {"publishDrafts", SQL_SNAPSHOT_PUBLISH_DRAFTS},
      {"pairings", SQL_SNAPSHOT_PAIRINGS},         {"captures", SQL_SNAPSHOT_CAPTURES},
      {"personas", SQL_SNAPSHOT_PERSONAS},         {"jobs", SQL_SNAPSHOT_JOBS},
  };
  for (const auto& [name, sql] : lists) {
    if (auto r = append_list(out, conn, name, sql); !r) return std::unexpected(r.error());
  }
  out += '}';
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace
}  // namespace vantrel::library
