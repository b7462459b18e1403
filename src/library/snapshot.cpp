// The workspace snapshot (see snapshot.h). Members are written in the order
// the page's document lists them; each list is the rows of one query, every
// row already a JSON text, joined with commas.
#include "library/snapshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <iterator>
#include <unordered_map>
#include <unordered_set>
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

// The asset documents, newest first (ties by id, so that the window can
// place a changed work in the same order without the whole list): the same
// statement as a plain read of the view. The local paths each document names
// are found in its text here (top_level_json_members), not by JSON functions
// in SQL: every mention of `doc` in the statement would build the document
// again, and building it once into a materialized table writes the whole
// library to a temporary file on every poll.
constexpr std::string_view SQL_SNAPSHOT_ASSETS =
    "SELECT doc FROM asset_documents ORDER BY doc->>'$.updatedAt' DESC, id DESC";
constexpr std::string_view SQL_SNAPSHOT_ASSET = "SELECT doc FROM asset_documents WHERE id=?";
// The number of the newest note in asset_changes (0 before the first).
constexpr std::string_view SQL_CHANGES_HIGH_WATER = "SELECT seq FROM sqlite_sequence WHERE name='asset_changes'";
constexpr std::string_view SQL_CHANGES_OLDEST = "SELECT min(seq) FROM asset_changes";
constexpr std::string_view SQL_CHANGED_ASSETS =
    "SELECT DISTINCT asset_id FROM asset_changes WHERE seq>?1 AND seq<=?2 LIMIT ?3";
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

// The paths that failed the file check, by the id of the work that names
// them: checked again on later polls for as long as the work is listed.
using Refused = std::unordered_map<std::string, std::vector<std::string>>;

// Admits one named path unless it was admitted before; paths that fail the
// managed-file check are skipped (the asset is listed all the same) and noted.
void admit_path(sqlite3* conn, platform::AppHost& host, AdmittedFiles& admitted, std::string_view path,
                std::vector<std::string>& refused) {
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
                      std::vector<std::string>& refused) {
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
                      std::vector<std::string>& refused) {
  if (raw.empty() || raw.front() != '"') return;
  auto parsed = base::parse_json(raw);
  if (parsed && parsed->is_string()) {
    admit_path(conn, host, admitted, parsed->get_ref<const std::string&>(), refused);
  }
}

// The text of a raw JSON string value, as SQL's `->>` reads it; nothing for
// any other value.
std::optional<std::string> json_string_value(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  auto parsed = base::parse_json(raw);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

std::string_view column_view(const db::Statement& stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), column))};
}

// One work of the whole list: where it goes (its date, then its id, both
// descending, as SQL_SNAPSHOT_ASSETS orders them) and what its text is (for
// the tag).
struct AssetEntry {
  std::string key;  // updatedAt
  std::string id;
  std::uint64_t hash = 0;
  std::size_t size = 0;
};

// Texts compare in byte order, as SQLite's BINARY collation compares them.
bool comes_before(const AssetEntry& a, const AssetEntry& b) {
  if (const int c = a.key.compare(b.key); c != 0) return c > 0;
  return a.id.compare(b.id) > 0;
}

constexpr std::array<std::string_view, 5> DOC_MEMBERS = {"localImages", "mediaLocalPath", "audioLocalPath", "id",
                                                         "updatedAt"};

// Takes one asset document: fills its entry (false when it has no id or
// date as text, so it cannot be placed) and admits its files, in the order
// the page lists them: the pictures, the original, the extracted audio.
bool take_document(std::string_view doc, sqlite3* conn, platform::AppHost& host, AdmittedFiles& admitted,
                   AssetEntry& entry, std::vector<std::string>& refused) {
  entry.hash = std::hash<std::string_view>{}(doc);
  entry.size = doc.size();
  std::array<std::optional<std::string_view>, DOC_MEMBERS.size()> values;
  if (!top_level_json_members(doc, DOC_MEMBERS, values)) return false;
  if (values[0]) admit_image_list(conn, host, admitted, *values[0], refused);
  if (values[1]) admit_path_value(conn, host, admitted, *values[1], refused);
  if (values[2]) admit_path_value(conn, host, admitted, *values[2], refused);
  auto id = values[3] ? json_string_value(*values[3]) : std::nullopt;
  auto key = values[4] ? json_string_value(*values[4]) : std::nullopt;
  if (!id || !key) return false;
  entry.id = std::move(*id);
  entry.key = std::move(*key);
  return true;
}

// The whole list as one build read it.
struct AssetList {
  std::vector<AssetEntry> order;
  Refused refused;
  bool placed = true;  // every work has its place (else no changes are told)
};

Result<void> append_assets(std::string& out, sqlite3* conn, platform::AppHost& host, AdmittedFiles& admitted,
                           AssetList& list) {
  auto stmt = db::Statement::prepare(conn, SQL_SNAPSHOT_ASSETS);
  if (!stmt) return std::unexpected(stmt.error());
  out += "\"assets\":[";
  bool first = true;
  std::vector<std::string> refused;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (!first) out += ',';
    first = false;
    const std::string_view doc = column_view(*stmt, 0);
    out += doc;
    // Each path is checked on the same connection; the statement above stays
    // open, which SQLite allows for reads.
    AssetEntry entry;
    if (!take_document(doc, conn, host, admitted, entry, refused)) list.placed = false;
    if (!refused.empty()) {
      auto& kept = list.refused[entry.id];
      kept.insert(kept.end(), std::make_move_iterator(refused.begin()), std::make_move_iterator(refused.end()));
      refused.clear();
    }
    list.order.push_back(std::move(entry));
  }
  out += ']';
  // The window places changed works by its own reading of SQL's order: the
  // two must agree.
  if (list.placed && !std::is_sorted(list.order.begin(), list.order.end(), comes_before)) list.placed = false;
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
  // The same database seen through the same window: the numbers of
  // asset_changes mean the same.
  bool same_database(const Sources& other) const {
    return conn == other.conn && host == other.host && file == other.file;
  }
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

// Checks the refused paths again (a file may appear without a write),
// except those of the works in `skip` (just checked).
void retry_refused(sqlite3* conn, platform::AppHost& host, AdmittedFiles& admitted, Refused& refused,
                   const std::unordered_set<std::string_view>* skip) {
  for (auto it = refused.begin(); it != refused.end();) {
    if (skip != nullptr && skip->contains(it->first)) {
      ++it;
      continue;
    }
    std::vector<std::string> still;
    for (const std::string& path : it->second) admit_path(conn, host, admitted, path, still);
    if (still.empty()) {
      it = refused.erase(it);
    } else {
      it->second = std::move(still);
      ++it;
    }
  }
}

// A single number a statement reads (0 for no row or NULL).
Result<std::int64_t> read_number(sqlite3* conn, std::string_view sql) {
  auto number = db::query_optional_int64(conn, sql);
  if (!number) return std::unexpected(number.error());
  return number->value_or(0);
}

// Every member after `assets`, each with its leading comma.
Result<std::string> rest_members(sqlite3* conn, const SnapshotInputs& inputs, std::string_view feishu) {
  std::string out;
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
  return out;
}

constexpr std::string_view ASSETS_OPEN = "{\"assets\":[";

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  std::uint64_t z = h ^ (v + 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The tag of the whole text made of these works and these other members:
// the text's length and a 64-bit hash of its parts in order, so that equal
// texts have equal tags whether they were built whole or from changes.
std::string snapshot_tag(const std::vector<AssetEntry>& order, std::string_view rest) {
  std::uint64_t h = 0x6a09e667f3bcc908ULL;
  std::size_t size = ASSETS_OPEN.size() + (order.empty() ? 0 : order.size() - 1) + 1 + rest.size() + 1;
  for (const AssetEntry& entry : order) {
    h = mix(mix(h, entry.hash), entry.size);
    size += entry.size;
  }
  h = mix(mix(h, std::hash<std::string_view>{}(rest)), rest.size());
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
  return std::to_string(size) + "-" + hash;
}

// How many recent replies a page may still hold and have changes told from.
constexpr std::size_t RECENT_REPLIES = 8;

}  // namespace

struct AdmittedFiles::LastReply {
  Sources sources;
  std::string tag;
  // Alive only while someone still holds the text (a reply being sent).
  std::weak_ptr<const std::string> text;
  // The whole list as the last reply gave it, the paths its works named that
  // failed the check, and its other members as sent.
  AssetList list;
  std::string rest;
  // The newest note of asset_changes the last reply saw.
  std::int64_t high_water = 0;
  // The tags of the last few replies, newest last, with the newest note of
  // asset_changes each saw.
  std::deque<std::pair<std::string, std::int64_t>> recent;

  void remember(std::string reply_tag, std::int64_t seen) {
    if (!recent.empty() && recent.back().first == reply_tag) recent.pop_back();
    recent.emplace_back(std::move(reply_tag), seen);
    while (recent.size() > RECENT_REPLIES) recent.pop_front();
  }
  std::optional<std::int64_t> seen_by(std::string_view reply_tag) const {
    for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
      if (it->first == reply_tag) return it->second;
    }
    return std::nullopt;
  }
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

bool is_snapshot_tag(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash > 19 || text.size() != dash + 17) return false;
  for (std::size_t i = 0; i < dash; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  for (std::size_t i = dash + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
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

using LastReply = AdmittedFiles::LastReply;

// Appends `items` as a JSON array, each element written by `write`.
template <class Items, class Write>
void append_array(std::string& out, const Items& items, Write write) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write(item);
  }
  out += ']';
}

// The works noted in asset_changes after `from` up to `high`, or nothing when
// that cannot be told (notes pruned, a note without an id) or they are so
// many that the whole document costs less.
Result<std::optional<std::vector<std::string>>> changed_assets(sqlite3* conn, std::int64_t from, std::int64_t high,
                                                               std::size_t limit) {
  using None = std::optional<std::vector<std::string>>;
  if (high < from) return None();  // the table is not the one `from` counted in
  if (high > from) {
    auto oldest = read_number(conn, SQL_CHANGES_OLDEST);
    if (!oldest) return std::unexpected(oldest.error());
    if (*oldest == 0 || *oldest > from + 1) return None();
  }
  auto stmt = db::prepare_bound(conn, SQL_CHANGED_ASSETS, from, high, static_cast<std::int64_t>(limit) + 1);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (sqlite3_column_type(stmt->get(), 0) != SQLITE_TEXT) return None();
    ids.emplace_back(column_view(*stmt, 0));
  }
  if (ids.size() > limit) return None();
  return None(std::move(ids));
}

struct ChangedWork {
  AssetEntry entry;
  std::string doc;
  std::vector<std::string> refused;
};

// The reply of only what changed since the reply `since` (whose readers saw
// asset_changes up to `seen`), or nothing when that cannot be told. Updates
// the window's last reply to the new whole list.
Result<std::optional<SnapshotReply>> reply_changes(sqlite3* conn, platform::AppHost& host,
                                                   const SnapshotInputs& inputs, Sources& sources,
                                                   AdmittedFiles& admitted, LastReply& last, std::string_view since,
                                                   std::int64_t seen, std::string_view held_tag) {
  auto high = read_number(conn, SQL_CHANGES_HIGH_WATER);
  if (!high) return std::unexpected(high.error());
  if (*high < last.high_water) return std::nullopt;
  // A change of a few works is told; past a quarter of the library the
  // whole document is as cheap.
  auto ids = changed_assets(conn, seen, *high, last.list.order.size() / 4 + 256);
  if (!ids) return std::unexpected(ids.error());
  if (!*ids) return std::nullopt;

  std::vector<ChangedWork> present;
  std::vector<std::string> removed;
  auto stmt = db::Statement::prepare(conn, SQL_SNAPSHOT_ASSET);
  if (!stmt) return std::unexpected(stmt.error());
  for (const std::string& id : **ids) {
    stmt->reset();
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      removed.push_back(id);
      continue;
    }
    ChangedWork work;
    work.doc = std::string(column_view(*stmt, 0));
    if (!take_document(work.doc, conn, host, admitted, work.entry, work.refused) || work.entry.id != id) {
      return std::nullopt;
    }
    present.push_back(std::move(work));
  }
  std::string rest;
  if (sources == last.sources) {
    rest = last.rest;
  } else {
    auto built = rest_members(conn, inputs, sources.feishu);
    if (!built) return std::unexpected(built.error());
    rest = std::move(*built);
  }

  // Nothing fails from here on: the window's list becomes the new one.
  std::sort(present.begin(), present.end(),
            [](const ChangedWork& a, const ChangedWork& b) { return comes_before(a.entry, b.entry); });
  std::unordered_set<std::string_view> touched;
  touched.reserve((*ids)->size());
  for (const std::string& id : **ids) touched.insert(id);
  std::vector<AssetEntry>& old = last.list.order;
  std::vector<AssetEntry> order;
  order.reserve(old.size() + present.size());
  std::vector<std::size_t> at;
  at.reserve(present.size());
  // Where the reader's list had the works it drops, when its list is the
  // window's (it saves the reader looking each of its works up by id).
  const bool list_known = since == last.tag;
  std::vector<std::size_t> from;
  auto next_old = old.begin();
  auto skip_touched = [&] {
    while (next_old != old.end() && touched.contains(next_old->id)) {
      if (list_known) from.push_back(static_cast<std::size_t>(next_old - old.begin()));
      ++next_old;
    }
  };
  skip_touched();
  for (const ChangedWork& work : present) {
    while (next_old != old.end() && comes_before(*next_old, work.entry)) {
      order.push_back(std::move(*next_old));
      ++next_old;
      skip_touched();
    }
    at.push_back(order.size());
    order.push_back(work.entry);
  }
  while (next_old != old.end()) {
    order.push_back(std::move(*next_old));
    ++next_old;
    skip_touched();
  }
  old = std::move(order);
  for (ChangedWork& work : present) {
    if (work.refused.empty()) {
      last.list.refused.erase(work.entry.id);
    } else {
      last.list.refused[work.entry.id] = std::move(work.refused);
    }
  }
  // A work that is gone names no file any more: what it named is not
  // admitted later. The files of the others may have appeared meanwhile.
  // (Those of the changed works were checked just now.)
  for (const std::string& id : removed) last.list.refused.erase(id);
  retry_refused(conn, host, admitted, last.list.refused, &touched);

  std::string tag = snapshot_tag(last.list.order, rest);
  last.sources = std::move(sources);
  last.tag = tag;
  last.text.reset();
  last.rest = std::move(rest);
  last.high_water = *high;
  last.remember(tag, *high);
  if (!held_tag.empty() && held_tag == tag) return SnapshotReply{nullptr, std::move(tag), false};

  std::size_t size = ASSETS_OPEN.size() + last.rest.size() + 64 + removed.size() * 40 + (at.size() + from.size()) * 8;
  for (const ChangedWork& work : present) size += work.doc.size() + 1;
  std::string out;
  out.reserve(size);
  out += ASSETS_OPEN;
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (i > 0) out += ',';
    out += present[i].doc;
  }
  out += ']';
  out += last.rest;
  out += ",\"delta\":{\"base\":";
  out += small_json_text(std::string(since));
  out += ",\"count\":";
  out += std::to_string(last.list.order.size());
  const auto number = [&out](std::size_t n) { out += std::to_string(n); };
  out += ",\"at\":";
  append_array(out, at, number);
  if (list_known) {
    out += ",\"from\":";
    append_array(out, from, number);
  }
  out += ",\"removed\":";
  append_array(out, removed, [&out](const std::string& id) { out += small_json_text(id); });
  out += "}}";
  return SnapshotReply{std::make_shared<const std::string>(std::move(out)), std::move(tag), true};
}

// The whole document, and the window's list as it gives it.
Result<std::string> assemble(sqlite3* conn, platform::AppHost& host, const SnapshotInputs& inputs,
                             std::string_view feishu, AdmittedFiles& admitted, AssetList& list, std::string& rest) {
  // The document is about as large as the last one: reserving that up front
  // saves the copies and fresh pages of growing a buffer of many megabytes.
  static std::atomic<std::size_t> last_size{0};
  std::string out;
  out.reserve(std::max<std::size_t>(64 * 1024, last_size.load(std::memory_order_relaxed) / 16 * 17));
  out += '{';
  if (auto r = append_assets(out, conn, host, admitted, list); !r) return std::unexpected(r.error());
  auto members = rest_members(conn, inputs, feishu);
  if (!members) return std::unexpected(members.error());
  rest = std::move(*members);
  out += rest;
  out += '}';
  last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace

Result<SnapshotReply> snapshot_reply(sqlite3* conn, platform::AppHost& host, const SnapshotInputs& inputs,
                                     std::string_view held_tag, std::string_view since) {
  AdmittedFiles& admitted = inputs.admitted != nullptr ? *inputs.admitted : process_admitted_files();
  // Read before anything else: a commit of another connection while the
  // text is built moves data_version past this value, so the next poll
  // builds again rather than trusting text that may be older than its key.
  auto sources = current_sources(conn, host, inputs);
  if (!sources) return std::unexpected(sources.error());
  std::lock_guard lock(admitted.last_reply_mutex());
  auto& last = admitted.last_reply();
  if (last && last->sources == *sources) {
    retry_refused(conn, host, admitted, last->list.refused, nullptr);
    if (!held_tag.empty() && held_tag == last->tag) return SnapshotReply{nullptr, last->tag, false};
    const bool told = !since.empty() && last->list.placed && last->seen_by(since);
    if (!told) {
      if (auto text = last->text.lock()) return SnapshotReply{std::move(text), last->tag, false};
    }
  }
  // A reader that holds a recent reply of this window gets what changed.
  if (!since.empty() && last && last->list.placed && last->sources.same_database(*sources)) {
    if (auto seen = last->seen_by(since)) {
      auto changes = reply_changes(conn, host, inputs, *sources, admitted, *last, since, *seen, held_tag);
      if (!changes) return std::unexpected(changes.error());
      if (*changes) return std::move(**changes);
    }
  }

  // The whole document. The numbers of asset_changes are read first: a work
  // written while the list is read is told again by the next changes.
  auto high = read_number(conn, SQL_CHANGES_HIGH_WATER);
  if (!high) return std::unexpected(high.error());
  std::deque<std::pair<std::string, std::int64_t>> recent;
  if (last && last->sources.same_database(*sources) && *high >= last->high_water) recent = std::move(last->recent);
  last.reset();
  auto next = std::make_unique<LastReply>();
  auto text = assemble(conn, host, inputs, sources->feishu, admitted, next->list, next->rest);
  if (!text) return std::unexpected(text.error());
  auto shared = std::make_shared<const std::string>(std::move(*text));
  std::string tag = snapshot_tag(next->list.order, next->rest);
  next->sources = std::move(*sources);
  next->tag = tag;
  next->text = shared;
  next->high_water = *high;
  if (next->list.placed) {
    next->recent = std::move(recent);
    next->remember(tag, *high);
  }
  last = std::move(next);
  return SnapshotReply{std::move(shared), std::move(tag), false};
}

}  // namespace vantrel::library
