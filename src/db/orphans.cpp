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

#include "base/uuid.h"
#include "db/asset_store.h"
#include "db/sql.h"

namespace vantrel::db {

namespace {

constexpr std::string_view SQL_ORPHAN_MEDIA =
    "SELECT json_array(platform,work_id,kind,label,base) FROM orphan_media";
constexpr std::string_view SQL_ORPHAN_MEDIA_OF_WORK =
    "SELECT json_array(platform,work_id,kind,label,base) FROM orphan_media WHERE platform=? AND work_id=?";
constexpr std::string_view SQL_INSERT_MEDIA_PLACEHOLDER = "INSERT INTO media_placeholders(asset_id) VALUES(?)";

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

}  // namespace vantrel::db
