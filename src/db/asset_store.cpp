// save_asset, the full-text refresh and the start-up backfill.
//
// The whole document is bound once as JSON text and its members are read
// inside SQLite with `->>`, so strings arrive as text, numbers as numbers,
// booleans as 1/0 and arrays as their compact JSON text. The views parse
// `tags_json` and `media_candidates_json` again for every snapshot, which is
// why `tags` and `mediaCandidates` are checked to be arrays before anything
// is written: one malformed document must not break every later read.
#include "db/asset_store.h"

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/op_args.h"
#include "base/time.h"
#include "build_config.h"
#include "db/search_index.h"
#include "db/sql.h"

namespace vantrel::db {

namespace {

constexpr std::string_view L1_PASSIVE_INTERCEPT = "L1_PASSIVE_INTERCEPT";

constexpr std::string_view SQL_INSERT_COLLECTION =
    "INSERT INTO collections(id,name,platform,created_at,updated_at) VALUES(?1,?2,?3,?4,?4) "
    "ON CONFLICT(id) DO NOTHING";

// ?1 the document as JSON text, ?2 the asset time, ?3 the Douyin video page
// prefix, ?4 the Douyin note page prefix.
//
// The stored kind of a page-markup capture comes from the work's first media
// file when one is there (markup cannot tell a video from a picture note);
// an image note's link is moved from the video page to the note page.
//
// On a repeated capture of the same work in the same collection the row is
// merged. "Weaker" is a page-markup capture over an intercepted one: it keeps
// the intercepted title, description, layer and kind and replaces the link
// only to bring in an access token. A stored link with a token is never
// replaced by one without. Counts and author fields take every non-NULL new
// value whatever the layer; empty tag and candidate lists keep the stored ones.
constexpr std::string_view SQL_UPSERT_ASSET_RETURNING_ID = R"sql(
INSERT INTO assets(id,collection_id,platform,work_id,is_public_work,content_type,source_scene,capture_layer,url,
  author_id,author_name,author_fans,title,desc_text,tags_json,cover_url,published_at,duration_ms,likes,
  comments_count,collects,shares,like_to_fans_ratio,collect_to_like_ratio,media_candidates_json,
  status,created_at,updated_at)
SELECT id,collection_id,platform,work_id,is_public_work,kind,source_scene,capture_layer,
  CASE WHEN kind='image_note' THEN replace(url,?3,?4) ELSE url END,
  author_id,author_name,author_fans,title,desc_text,tags_json,cover_url,published_at,duration_ms,likes,
  comments_count,collects,shares,like_to_fans_ratio,collect_to_like_ratio,media_candidates_json,
  'queued',?2,?2
FROM (
  SELECT d->>'id' AS id,
    d->>'collectionId' AS collection_id,
    d->>'platform' AS platform,
    d->>'workId' AS work_id,
    d->>'isPublicWork' AS is_public_work,
    CASE WHEN d->>'captureLayer'='L2_DOM_FALLBACK'
      THEN coalesce((SELECT b.kind FROM browser_originals b
                     WHERE b.platform=d->>'platform' AND b.work_id=d->>'workId'), d->>'contentType')
      ELSE d->>'contentType' END AS kind,
    d->>'sourceScene' AS source_scene,
    d->>'captureLayer' AS capture_layer,
    coalesce(d->>'url','') AS url,
    d->>'authorId' AS author_id,
    d->>'authorName' AS author_name,
    d->>'$.metrics.authorFans' AS author_fans,
    coalesce(d->>'title','') AS title,
    coalesce(d->>'descText','') AS desc_text,
    coalesce(d->>'tags','[]') AS tags_json,
    d->>'coverUrl' AS cover_url,
    d->>'publishedAt' AS published_at,
    d->>'durationMs' AS duration_ms,
    d->>'$.metrics.likes' AS likes,
    d->>'$.metrics.comments' AS comments_count,
    d->>'$.metrics.collects' AS collects,
    d->>'$.metrics.shares' AS shares,
    d->>'$.metrics.likeToFansRatio' AS like_to_fans_ratio,
    d->>'$.metrics.collectToLikeRatio' AS collect_to_like_ratio,
    coalesce(d->>'mediaCandidates','[]') AS media_candidates_json
  FROM (SELECT ?1 AS d)
) WHERE true
ON CONFLICT(collection_id,platform,work_id) DO UPDATE SET
  title=CASE WHEN (capture_layer='L1_PASSIVE_INTERCEPT' AND excluded.capture_layer='L2_DOM_FALLBACK')
               OR excluded.title='' THEN title ELSE excluded.title END,
  desc_text=CASE WHEN (capture_layer='L1_PASSIVE_INTERCEPT' AND excluded.capture_layer='L2_DOM_FALLBACK')
               OR excluded.desc_text='' THEN desc_text ELSE excluded.desc_text END,
  source_scene=excluded.source_scene,
  capture_layer=CASE WHEN capture_layer='L1_PASSIVE_INTERCEPT' AND excluded.capture_layer='L2_DOM_FALLBACK'
               THEN capture_layer ELSE excluded.capture_layer END,
  content_type=CASE WHEN capture_layer='L1_PASSIVE_INTERCEPT' AND excluded.capture_layer='L2_DOM_FALLBACK'
               THEN content_type ELSE excluded.content_type END,
  url=CASE
    WHEN capture_layer='L1_PASSIVE_INTERCEPT' AND excluded.capture_layer='L2_DOM_FALLBACK' THEN
      CASE WHEN instr(url,'xsec_token=')=0 AND instr(excluded.url,'xsec_token=')>0 THEN excluded.url ELSE url END
    WHEN instr(url,'xsec_token=')>0 AND instr(excluded.url,'xsec_token=')=0 THEN url
    WHEN excluded.url='' THEN url
    ELSE excluded.url END,
  author_name=coalesce(excluded.author_name,author_name),
  author_id=coalesce(excluded.author_id,author_id),
  published_at=coalesce(excluded.published_at,published_at),
  duration_ms=coalesce(excluded.duration_ms,duration_ms),
  likes=coalesce(excluded.likes,likes),
  collects=coalesce(excluded.collects,collects),
  comments_count=coalesce(excluded.comments_count,comments_count),
  shares=coalesce(excluded.shares,shares),
  author_fans=coalesce(excluded.author_fans,author_fans),
  like_to_fans_ratio=coalesce(excluded.like_to_fans_ratio,like_to_fans_ratio),
  collect_to_like_ratio=coalesce(excluded.collect_to_like_ratio,collect_to_like_ratio),
  cover_url=coalesce(excluded.cover_url,cover_url),
  tags_json=CASE WHEN excluded.tags_json='[]' THEN tags_json ELSE excluded.tags_json END,
  media_candidates_json=CASE WHEN excluded.media_candidates_json='[]' THEN media_candidates_json
                        ELSE excluded.media_candidates_json END,
  updated_at=excluded.updated_at
RETURNING id,created_at=?2
)sql";

// A full-text row is stored under its asset's rowid. The asset_id column is
// not indexed (FTS5 cannot index it), so finding rows by it reads the whole
// table; the rowid finds the row directly. The asset_id test keeps the fast
// path from touching another asset's row. Each row is read with its columns
// joined, which the search indexes need to remove it (search_index.h).
constexpr std::string_view SQL_ASSET_FTS_ROW_BY_ROWID =
    "SELECT rowid,coalesce(title,'')||coalesce(desc_text,'')||coalesce(transcript_text,'')||coalesce(ocr_text,'') "
    "FROM assets_fts WHERE rowid=(SELECT rowid FROM assets WHERE id=?1) AND asset_id=?1";
// Rows not stored under their asset's rowid (an asset without a row, a file
// whose rowids were renumbered by VACUUM) are found the slow way.
constexpr std::string_view SQL_ASSET_FTS_ROWS =
    "SELECT rowid,coalesce(title,'')||coalesce(desc_text,'')||coalesce(transcript_text,'')||coalesce(ocr_text,'') "
    "FROM assets_fts WHERE asset_id=?";
constexpr std::string_view SQL_FTS_ROW_JOINED =
    "SELECT coalesce(title,'')||coalesce(desc_text,'')||coalesce(transcript_text,'')||coalesce(ocr_text,'') "
    "FROM assets_fts WHERE rowid=?";
constexpr std::string_view SQL_DELETE_FTS_ROW = "DELETE FROM assets_fts WHERE rowid=?";

// The joined columns are never NULL (see asset_store.h). Should a row of
// another asset hold the rowid (a renumbered file), the new row takes a fresh
// rowid instead and is later found by the slow delete; nothing is displaced.
constexpr std::string_view SQL_INSERT_ASSET_FTS = R"sql(
INSERT INTO assets_fts(rowid,asset_id,title,desc_text,transcript_text,ocr_text)
SELECT CASE WHEN EXISTS(SELECT 1 FROM assets_fts f WHERE f.rowid=a.rowid) THEN NULL ELSE a.rowid END,
  a.id,a.title,a.desc_text,
  coalesce((SELECT group_concat(v.full_text) FROM transcript_versions v WHERE v.asset_id=a.id),''),
  coalesce((SELECT group_concat(o.ocr_text) FROM asset_ocr_blocks o WHERE o.asset_id=a.id),'')
FROM assets a WHERE a.id=?
)sql";

// Whether a work has any page-markup asset without candidates besides `keep`:
// a cheap test that spares the common capture the deletion statements, whose
// delete triggers make them costly to prepare.
constexpr std::string_view SQL_HAS_DOM_DUPLICATE =
    "SELECT EXISTS(SELECT 1 FROM assets WHERE platform=?1 AND work_id=?2 AND id<>?3 "
    "AND capture_layer='L2_DOM_FALLBACK' AND media_candidates_json='[]')";

constexpr std::string_view SQL_ASSETS_WITHOUT_FTS = "SELECT id FROM assets EXCEPT SELECT asset_id FROM assets_fts";
// Whether the search keys (search_index.h) vouch for every asset having its
// full-text row: as many keys as full-text rows (counted in the table's small
// per-row size store), and every asset keyed, under its rowid or, in a
// renumbered file, by the key alone. Every full-text row this program writes
// or removes gets or loses its key in the same transaction; when the keys
// vouch, the start need not read every full-text row (whole transcripts) to
// find the assets without one.
constexpr std::string_view SQL_KEYS_VOUCH =
    "SELECT (SELECT count(*) FROM assets_fts_keys)=(SELECT count(*) FROM assets_fts_docsize) "
    "AND NOT EXISTS(SELECT 1 FROM assets a "
    "WHERE NOT EXISTS(SELECT 1 FROM assets_fts_keys k WHERE k.fts_rowid=a.rowid AND k.quoted_id=json_quote(a.id)) "
    "AND NOT EXISTS(SELECT 1 FROM assets_fts_keys k WHERE k.quoted_id=json_quote(a.id)))";

// Rows per transaction of the backfill.
constexpr std::size_t BACKFILL_BATCH = 1000;

// A member that, when present and not null, must be a JSON array.
Result<void> check_optional_array(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* v = base::arg_member(doc, key);
  if (v != nullptr && !v->is_null() && !v->is_array()) return fail(std::string(key));
  return {};
}

std::string douyin_prefix(std::string_view page) {
  std::string out = build::DOUYIN_WEB_ORIGIN;
  out += page;
  return out;
}

// A full-text row: its rowid and its columns joined.
struct FtsRow {
  std::int64_t rowid;
  std::string joined;
};

// Runs the prepared SQL_INSERT_ASSET_FTS for one asset; the row it wrote, if
// any, is not in the search indexes yet.
Result<std::optional<FtsRow>> insert_asset_fts_row(sqlite3* conn, Statement& insert, std::string_view asset_id) {
  insert.reset();
  if (auto r = insert.bind_values(asset_id); !r) return fail(r.error());
  auto n = insert.run();
  if (!n) return fail(n.error());
  if (*n == 0) return std::nullopt;
  const std::int64_t rowid = sqlite3_last_insert_rowid(conn);
  auto joined = query_one(conn, SQL_FTS_ROW_JOINED, [](const Statement& s) { return s.column_text(0); }, rowid);
  if (!joined) return fail(joined.error());
  return FtsRow{rowid, std::move(*joined)};
}

// Runs the prepared SQL_INSERT_ASSET_FTS for one asset and adds the row it
// wrote, if any, to the search indexes. Returns the rows written (0 or 1).
Result<std::int64_t> insert_asset_fts(sqlite3* conn, Statement& insert, std::string_view asset_id) {
  auto row = insert_asset_fts_row(conn, insert, asset_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  if (auto r = index_fts_row(conn, (*row)->rowid, asset_id, (*row)->joined); !r) return fail(r.error());
  return 1;
}

// The full-text refresh: delete the asset's rows, insert its fresh row. A
// just-inserted asset cannot have a row of its own yet (deleting an asset
// deletes its row), so only the rowid slot is cleared for it. The fresh row
// usually takes the rowid of the row it replaces; then the search indexes
// change only where the texts differ, which spares most of their writes when
// a transcript version is added or a work captured again.
Result<void> write_asset_fts(sqlite3* conn, std::string_view asset_id, bool new_asset) {
  auto read = [](const Statement& s) { return FtsRow{s.column_int64(0), s.column_text(1)}; };
  auto rows = query_list(conn, SQL_ASSET_FTS_ROW_BY_ROWID, read, asset_id);
  if (!rows) return fail(rows.error());
  if (rows->empty() && !new_asset) {
    rows = query_list(conn, SQL_ASSET_FTS_ROWS, read, asset_id);
    if (!rows) return fail(rows.error());
  }
  for (const FtsRow& row : *rows) {
    if (auto r = execute(conn, SQL_DELETE_FTS_ROW, row.rowid); !r) return fail(r.error());
  }
  auto insert = Statement::prepare(conn, SQL_INSERT_ASSET_FTS);
  if (!insert) return fail(insert.error());
  auto fresh = insert_asset_fts_row(conn, *insert, asset_id);
  if (!fresh) return std::unexpected(fresh.error());
  bool fresh_indexed = false;
  for (const FtsRow& row : *rows) {
    if (*fresh && (*fresh)->rowid == row.rowid) {
      if (auto r = reindex_fts_row(conn, row.rowid, asset_id, row.joined, (*fresh)->joined); !r) {
        return fail(r.error());
      }
      fresh_indexed = true;
    } else if (auto r = unindex_fts_row(conn, row.rowid, row.joined); !r) {
      return fail(r.error());
    }
  }
  if (*fresh && !fresh_indexed) {
    if (auto r = index_fts_row(conn, (*fresh)->rowid, asset_id, (*fresh)->joined); !r) return fail(r.error());
  }
  return {};
}

}  // namespace

Result<std::string> save_asset(sqlite3* conn, const nlohmann::json& doc) {
  auto collection_id = base::required_str_arg(doc, "collectionId");
  if (!collection_id) return fail(collection_id.error());
  std::string_view collection_name = base::optional_str_arg(doc, "collectionName").value_or(*collection_id);
  auto platform = base::required_str_arg(doc, "platform");
  if (!platform) return fail(platform.error());
  if (auto r = check_optional_array(doc, "tags"); !r) return fail(r.error());
  if (auto r = check_optional_array(doc, "mediaCandidates"); !r) return fail(r.error());
  // The id is the primary key, and SQLite lets a NULL or a number into a TEXT
  // key: such an asset could be neither found nor deleted. Only text passes.
  if (auto id = base::required_str_arg(doc, "id"); !id) return fail(id.error());

  auto doc_text = base::dump_json(doc);
  if (!doc_text) return fail(doc_text.error());

  const std::string collection_time = base::now_rfc3339();
  if (auto r = execute(conn, SQL_INSERT_COLLECTION, *collection_id, collection_name, *platform, collection_time);
      !r) {
    return fail(r.error());
  }

  const std::string asset_time = base::now_rfc3339();
  struct Upserted {
    std::string id;
    bool inserted;  // created now rather than merged
  };
  auto upserted = query_one(
      conn, SQL_UPSERT_ASSET_RETURNING_ID,
      [](const Statement& s) { return Upserted{s.column_text(0), s.column_bool(1)}; }, *doc_text, asset_time,
      douyin_prefix("/video/"), douyin_prefix("/note/"));
  if (!upserted) return fail(upserted.error());
  const std::string* id = &upserted->id;

  const nlohmann::json* layer = base::arg_member(doc, "captureLayer");
  const nlohmann::json* candidates = base::arg_member(doc, "mediaCandidates");
  if (layer != nullptr && layer->is_string() && layer->get_ref<const std::string&>() == L1_PASSIVE_INTERCEPT &&
      candidates != nullptr && candidates->is_array() && !candidates->empty()) {
    const nlohmann::json* scene = base::arg_member(doc, "sourceScene");
    if (scene != nullptr && scene->is_string() && scene->get_ref<const std::string&>() == "single") {
      if (auto r = delete_setting(conn, "detached:" + *id); !r) return fail(r.error());
    }
    auto p = base::required_str_arg(doc, "platform");
    if (!p) return fail(p.error());
    auto work_id = base::required_str_arg(doc, "workId");
    if (!work_id) return fail(work_id.error());
    auto has_duplicate =
        query_one(conn, SQL_HAS_DOM_DUPLICATE, [](const Statement& st) { return st.column_bool(0); }, *p, *work_id,
                  *id);
    if (!has_duplicate) return fail(has_duplicate.error());
    if (*has_duplicate) {
      if (auto r = delete_superseded_dom_assets(conn, *p, *work_id, *id); !r) return fail(r.error());
    }
  }

  if (auto r = write_asset_fts(conn, *id, upserted->inserted); !r) return fail(r.error());
  return *id;
}

Result<void> refresh_asset_fts(sqlite3* conn, std::string_view asset_id) {
  return write_asset_fts(conn, asset_id, false);
}

Result<std::int64_t> backfill_asset_fts(sqlite3* conn) {
  auto vouched = query_one(conn, SQL_KEYS_VOUCH, [](const Statement& s) { return s.column_bool(0); });
  if (!vouched) return fail(vouched.error());
  if (*vouched) return 0;
  auto ids = query_list(conn, SQL_ASSETS_WITHOUT_FTS, [](const Statement& s) { return s.column_text(0); });
  if (!ids) return fail(ids.error());
  if (ids->empty()) return 0;

  // The ids were chosen for having no row, so the refresh's delete would find
  // nothing; only the insert runs, on one prepared statement. Batches keep a
  // large backfill from paying one journal sync per asset while a failure
  // still keeps every batch before it.
  auto insert = Statement::prepare(conn, SQL_INSERT_ASSET_FTS);
  if (!insert) return fail(insert.error());
  const bool own_transactions = sqlite3_get_autocommit(conn) != 0;
  std::int64_t written = 0;
  for (std::size_t start = 0; start < ids->size(); start += BACKFILL_BATCH) {
    std::optional<Transaction> tx;
    if (own_transactions) {
      auto begun = Transaction::begin(conn);
      if (!begun) return fail(begun.error());
      tx.emplace(std::move(*begun));
    }
    const std::size_t end = std::min(ids->size(), start + BACKFILL_BATCH);
    for (std::size_t i = start; i < end; ++i) {
      auto n = insert_asset_fts(conn, *insert, (*ids)[i]);
      if (!n) return fail(n.error());
      written += *n;
    }
    if (tx) {
      if (auto r = tx->commit(); !r) return fail(r.error());
    }
  }
  return written;
}

}  // namespace vantrel::db
