// Placeholder assets for orphaned originals, and public work links.
//
// A placeholder goes through the ordinary asset store, so its kind comes from
// the work's first media file and a Douyin picture work gets the note page
// link; the first real capture of the work later adopts it (the trigger
// adopt_media_placeholder) and keeps its id.
#include "db/orphans.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/url.h"
#include "base/uuid.h"
#include "build_config.h"
#include "db/asset_store.h"
#include "db/sql.h"

namespace vantrel::db {

namespace {

constexpr std::string_view SQL_ORPHAN_MEDIA =
    "SELECT json_array(platform,work_id,kind,label,base) FROM orphan_media";
constexpr std::string_view SQL_ORPHAN_MEDIA_OF_WORK =
    "SELECT json_array(platform,work_id,kind,label,base) FROM orphan_media WHERE platform=? AND work_id=?";
constexpr std::string_view SQL_INSERT_MEDIA_PLACEHOLDER = "INSERT INTO media_placeholders(asset_id) VALUES(?)";
constexpr std::string_view SQL_READ_ASSET_LINK_FIELDS =
    "SELECT platform,work_id,content_type,coalesce(url,'') FROM assets WHERE id=?";

constexpr const char* NO_VALID_WORK_ID = "无有效作品 ID";
constexpr const char* NO_SAFE_WORK_LINK = "无可打开的安全作品链接";

struct AssetLinkFields {
  std::string platform;
  std::string work_id;
  std::string content_type;
  std::string url;
};

// The row reader of public_work_url's query.
AssetLinkFields read_asset_link_fields(const Statement& s) {
  return {s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3)};
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <class Pred>
bool all_of(std::string_view text, Pred pred) {
  for (char c : text) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_token_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '/' || c == '=' || c == '_'; }
bool is_id_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

// The Xiaohongshu access parameters of a stored link: the first well-formed
// xsec_token and the first well-formed xsec_source; malformed ones are passed
// over.
void append_xiaohongshu_access(std::string& link, std::string_view stored) {
  auto parsed = base::parse_url(base::trim_white_space(stored));
  if (!parsed || !parsed->query) return;
  std::optional<std::string> token;
  std::optional<std::string> source;
  for (const auto& [name, value] : base::form_urldecode(*parsed->query)) {
    if (!token && name == "xsec_token" && value.size() >= 8 && value.size() <= 256 && all_of(value, is_token_char)) {
      token = value;
    } else if (!source && name == "xsec_source" && !value.empty() && value.size() <= 64 &&
               all_of(value, is_id_char)) {
      source = value;
    }
  }
  if (!token) return;
  base::FormPairs pairs = {{"xsec_token", *token}};
  if (source) pairs.emplace_back("xsec_source", *source);
  link += '?';
  link += base::form_urlencode(pairs);
}

// One orphan_media row as text; a value that is not text (a NULL work id)
// reads as the empty text and is then refused by the asset store.
std::string text_at(const nlohmann::json& row, std::size_t i) {
  if (i < row.size() && row[i].is_string()) return row[i].get<std::string>();
  return {};
}

}  // namespace

Result<void> adopt_orphan_media(sqlite3* conn, std::optional<WorkRef> work, std::optional<std::string_view> title) {
  auto rows = work ? query_list(conn, SQL_ORPHAN_MEDIA_OF_WORK, read_json_column_row, work->platform, work->work_id)
                   : query_list(conn, SQL_ORPHAN_MEDIA, read_json_column_row);
  if (!rows) return fail(rows.error());

  for (const nlohmann::json& row : *rows) {
    const std::string platform = text_at(row, 0);
    const std::string work_id = text_at(row, 1);
    const std::string label = text_at(row, 3);
    nlohmann::json doc = {
        {"id", base::new_uuid_text()},
        {"platform", platform},
        {"workId", work_id},
        {"url", text_at(row, 4) + work_id},
        {"contentType", text_at(row, 2)},
        {"isPublicWork", true},
        {"sourceScene", "single"},
        {"captureLayer", "L2_DOM_FALLBACK"},
        {"collectionId", platform + "-single"},
        {"collectionName", label + " · 单篇作品"},
        {"title", title ? std::string(*title) : label + "作品 " + work_id},
    };
    auto id = save_asset(conn, doc);
    if (!id) return fail(id.error());
    if (auto r = execute(conn, SQL_INSERT_MEDIA_PLACEHOLDER, *id); !r) return fail(r.error());
  }
  return {};
}

Result<std::string> public_work_url(sqlite3* conn, std::string_view asset_id) {
  auto fields = query_one(conn, SQL_READ_ASSET_LINK_FIELDS, read_asset_link_fields, asset_id);
  if (!fields) return fail(fields.error());
  const std::string& work_id = fields->work_id;
  if (work_id.empty() || work_id.size() > 256) return fail(NO_VALID_WORK_ID);

  // Only the platform and a work id of a safe shape make the link; the
  // stored link is never opened as it is.
  std::string link;
  if (fields->platform == "douyin") {
    if (!all_of(work_id, [](char c) { return c >= '0' && c <= '9'; })) return fail(NO_SAFE_WORK_LINK);
    link = build::DOUYIN_WEB_ORIGIN;
    link += fields->content_type == "image_note" ? "/note/" : "/video/";
    link += work_id;
  } else if (fields->platform == "xiaohongshu") {
    if (!all_of(work_id, is_id_char)) return fail(NO_SAFE_WORK_LINK);
    link = build::XIAOHONGSHU_WEB_ORIGIN;
    link += "/explore/";
    link += work_id;
    append_xiaohongshu_access(link, fields->url);
  } else {
    return fail(NO_SAFE_WORK_LINK);
  }

  auto url = base::parse_url(link);
  if (!url) return fail(url.error());
  return url->href();
}

}  // namespace vantrel::db
