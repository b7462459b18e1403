// The schema script. Batch one: the pragmas and the tables up to the
// full-text table. Batch two: the remaining tables interleaved with the views
// and triggers that depend on them, in creation order, plus the start-up reset
// of jobs left running.
//
// Notes on SQLite 3.40 that shape the texts below:
// - json_group_array(x ORDER BY y) only parses from 3.44 on, so ordered
//   arrays aggregate over an ordered subquery (which the flattener keeps,
//   because the outer query is an aggregate).
// - The JSON subtype does not survive a subquery or a CASE, so every JSON
//   value read from a subquery, a CASE or a stored column is wrapped in json()
//   before it is nested into json_object; otherwise it would be nested as a
//   string.
#include "db/schema.h"

#include <string>

#include "build_config.h"
#include "db/sql.h"

namespace vantrel::db {

namespace {

// A build setting as an SQL string literal.
std::string sql_literal(std::string_view text) {
  // Wraps the text in single quotes and doubles each one inside it, which is the one escape an
  // SQLite string literal needs; a backslash is an ordinary character there. For example O'Neil
  // becomes 'O''Neil', and an empty text becomes '' rather than nothing, so the surrounding SQL
  // still parses.
  std::string out = "'";
  for (char c : text) {
    // Emits the extra quote first and then falls through to add the character itself, so one quote
    // in gives two out.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// The result already carries its quotes, so it is spliced in wherever SQL expects an expression;
// putting quotes around it again would break the script. The trailing slash matters too:
// adopt_orphan_media appends the work id straight to this base. Batch two uses the video prefix
// twice, as the default base in orphan_media and as the text classify_dom_media searches for.
std::string douyin_video_prefix() { return sql_literal(std::string(build::DOUYIN_WEB_ORIGIN) + "/video/"); }
// The replacement half of the rewrite in classify_dom_media: when the first file turns out to be a
// picture, a stored link of origin + "/video/123" becomes origin + "/note/123". A link that does
// not contain the video prefix passes through replace() unchanged. The two path segments have to
// match those public_work_url builds.
std::string douyin_note_prefix() { return sql_literal(std::string(build::DOUYIN_WEB_ORIGIN) + "/note/"); }
// One prefix serves every kind of work here, which is why orphan_media tests the platform before
// it looks at the kind.
std::string xiaohongshu_work_prefix() {
  return sql_literal(std::string(build::XIAOHONGSHU_WEB_ORIGIN) + "/explore/");
}

std::string make_batch_one() {
  // WAL mode is stored in the file, but foreign_keys belongs to the connection and has no effect
  // inside a transaction, so this must run on each connection with none open; without it the ON
  // DELETE CASCADE clauses do nothing. The unique key of assets includes the collection, so one
  // work can have several assets, and media and comments are therefore matched by platform and
  // work id. The full-text table cannot hold a foreign key, so its rows are removed by the trigger
  // delete_asset_children. With the trigram tokenizer, a MATCH term shorter than three characters
  // finds nothing.
  return R"sql(-- Vantrel library database.
-- Batch one: journal and foreign keys, then the tables of the library core.
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS bridge_pairings(
  extension_id TEXT PRIMARY KEY,
  bridge_token_hash TEXT NOT NULL,
  browser_label TEXT NOT NULL DEFAULT 'Chromium',
  paired_at TEXT NOT NULL,
  last_used_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS rule_cache(
  rule_version TEXT PRIMARY KEY,
  envelope_json TEXT NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 0 CHECK(is_active IN (0,1)),
  empty_rate REAL NOT NULL DEFAULT 0,
  installed_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS collections(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  platform TEXT,
  source_scene TEXT,
  creator_id TEXT,
  is_tracked INTEGER NOT NULL DEFAULT 0 CHECK(is_tracked IN (0,1)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS assets(
  id TEXT PRIMARY KEY,
  collection_id TEXT NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  platform TEXT NOT NULL,
  work_id TEXT NOT NULL,
  is_public_work INTEGER NOT NULL DEFAULT 1 CHECK(is_public_work IN (0,1)),
  content_type TEXT NOT NULL CHECK(content_type IN ('video','image_note','audio')),
  source_scene TEXT NOT NULL,
  capture_layer TEXT NOT NULL,
  url TEXT NOT NULL,
  author_id TEXT,
  author_name TEXT,
  author_fans INTEGER,
  title TEXT NOT NULL DEFAULT '',
  desc_text TEXT NOT NULL DEFAULT '',
  tags_json TEXT NOT NULL DEFAULT '[]',
  cover_url TEXT,
  published_at TEXT,
  duration_ms INTEGER,
  likes INTEGER,
  comments_count INTEGER,
  collects INTEGER,
  shares INTEGER,
  like_to_fans_ratio REAL,
  collect_to_like_ratio REAL,
  media_candidates_json TEXT NOT NULL DEFAULT '[]',
  content_hash TEXT,
  media_local_path TEXT,
  audio_local_path TEXT,
  status TEXT NOT NULL DEFAULT 'queued',
  error_code TEXT,
  error_message TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(collection_id,platform,work_id));
CREATE INDEX IF NOT EXISTS idx_assets_platform_work ON assets(platform,work_id);
CREATE INDEX IF NOT EXISTS idx_assets_content_hash ON assets(content_hash);
CREATE INDEX IF NOT EXISTS idx_assets_status ON assets(status);
CREATE INDEX IF NOT EXISTS idx_assets_viral ON assets(like_to_fans_ratio DESC,collect_to_like_ratio DESC);

CREATE TABLE IF NOT EXISTS transcript_cache(
  cache_key TEXT PRIMARY KEY,
  audio_sha256 TEXT NOT NULL,
  engine_name TEXT NOT NULL,
  full_text TEXT NOT NULL,
  segments_json TEXT NOT NULL,
  created_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS transcript_versions(
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  version_no INTEGER NOT NULL,
  parent_version_id TEXT REFERENCES transcript_versions(id),
  kind TEXT NOT NULL CHECK(kind IN ('machine_raw','ai_polished','manual_edit')),
  engine_name TEXT NOT NULL,
  full_text TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE(asset_id,version_no));

CREATE TABLE IF NOT EXISTS asset_segments(
  id TEXT PRIMARY KEY,
  version_id TEXT NOT NULL REFERENCES transcript_versions(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  start_ms INTEGER NOT NULL CHECK(start_ms >= 0),
  end_ms INTEGER NOT NULL CHECK(end_ms >= start_ms),
  speaker TEXT,
  text TEXT NOT NULL,
  UNIQUE(version_id,seq));

CREATE TABLE IF NOT EXISTS asset_ocr_blocks(
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  frame_index INTEGER NOT NULL,
  timestamp_ms INTEGER,
  image_path TEXT NOT NULL,
  ocr_text TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  UNIQUE(asset_id,frame_index));

CREATE TABLE IF NOT EXISTS glossary_terms(
  id TEXT PRIMARY KEY,
  collection_id TEXT REFERENCES collections(id) ON DELETE CASCADE,
  wrong_variants_json TEXT NOT NULL DEFAULT '[]',
  canonical_term TEXT NOT NULL,
  created_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS jobs(
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  job_type TEXT NOT NULL CHECK(job_type IN ('media_fetch','audio_extract','asr_cloud','ocr_cloud','ai_polish','ai_breakdown')),
  idempotency_key TEXT NOT NULL UNIQUE,
  status TEXT NOT NULL CHECK(status IN ('queued','running','completed','failed','cancelled')),
  priority INTEGER NOT NULL DEFAULT 10,
  attempts INTEGER NOT NULL DEFAULT 0,
  lease_until TEXT,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS idx_jobs_pending ON jobs(status,priority,created_at);

CREATE VIRTUAL TABLE IF NOT EXISTS assets_fts USING fts5(
  asset_id UNINDEXED,
  title,
  desc_text,
  transcript_text,
  ocr_text,
  tokenize = 'trigram');
)sql";
}

// Two styles of creation are mixed here on purpose of effect: a view or trigger made with IF NOT
// EXISTS keeps the text of the start that first created it, including the link prefixes spliced
// into it, while one preceded by a DROP takes up the current text on each start. A change to one
// of the first sort, such as orphan_media or delete_asset_children, needs a DROP added before it
// to reach existing databases.
std::string make_batch_two() {
  // These are finished SQL literals, not bare links, so the pieces below join them to the script
  // without quotes of their own.
  const std::string dy_video = douyin_video_prefix();
  const std::string dy_note = douyin_note_prefix();
  const std::string xhs_work = xiaohongshu_work_prefix();
  // The order of the pieces is the order of execution. SQLite resolves the tables named in a view
  // or in a trigger body when they are used, not when they are created, so asset_documents may
  // count asset_comments before that table is made further down. Statements that run at once, such
  // as the UPDATE that requeues running jobs, do need their tables, and jobs comes from batch one.
  std::string s;
  // Deleting an asset runs through two triggers. The BEFORE trigger first aborts if the asset is
  // busy, so nothing is queued for it; then it queues the paths while asset_files can still join
  // them to the asset, and removes checkpoints before jobs because that reference has no cascade.
  // The AFTER trigger drops the work's media rows once no remaining asset shows them; an asset
  // with a detached mark does not count. ASSET_BUSY_MESSAGE is placed between quotes written by
  // hand, not passed through sql_literal, so it must not contain a single quote.
  s += R"sql(-- Batch two: settings, capture intake, media and the clean-up queue, with
-- the views and triggers that keep them consistent.
CREATE TABLE IF NOT EXISTS settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS cache_roots(
  path TEXT PRIMARY KEY);

CREATE TABLE IF NOT EXISTS captures(
  id TEXT PRIMARY KEY,
  envelope TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS capture_receipts(
  id TEXT PRIMARY KEY,
  work_ids TEXT NOT NULL);

-- Keeps the newest 1024 receipts: the new row and the 1023 before it.
CREATE TRIGGER IF NOT EXISTS prune_capture_receipts AFTER INSERT ON capture_receipts
BEGIN
  DELETE FROM capture_receipts WHERE rowid <= NEW.rowid - 1024;
END;

CREATE TABLE IF NOT EXISTS media(
  platform TEXT,
  work_id TEXT,
  idx INTEGER,
  path TEXT NOT NULL UNIQUE,
  PRIMARY KEY(platform,work_id,idx));

-- The kind of each Douyin or Xiaohongshu work with media, from its first file.
-- GLOB is case-sensitive: an upper-case ".MP3" counts as video.
CREATE VIEW IF NOT EXISTS browser_originals(platform,work_id,kind) AS
SELECT m.platform, m.work_id,
  CASE
    WHEN m.path GLOB '*.mp3' THEN 'audio'
    WHEN m.path GLOB '*.jpg' OR m.path GLOB '*.png' OR m.path GLOB '*.webp' THEN 'image_note'
    ELSE 'video'
  END
FROM media m
WHERE m.platform IN ('douyin','xiaohongshu')
  AND m.idx = (SELECT MIN(f.idx) FROM media f WHERE f.platform=m.platform AND f.work_id=m.work_id);

CREATE VIEW IF NOT EXISTS orphan_media(platform,work_id,kind,label,base) AS
SELECT b.platform, b.work_id, b.kind,
  CASE WHEN b.platform='douyin' THEN '抖音' ELSE '小红书' END,
  CASE
    WHEN b.platform='xiaohongshu' THEN )sql" + xhs_work + R"sql(
    WHEN b.kind='image_note' THEN )sql" + dy_note + R"sql(
    ELSE )sql" + dy_video + R"sql(
  END
FROM browser_originals b
WHERE NOT EXISTS(SELECT 1 FROM assets a WHERE a.platform=b.platform AND a.work_id=b.work_id);

-- Page-markup assets stored before their media arrived take the work's kind
-- from its first file; a Douyin picture work gets the note page link.
CREATE TRIGGER IF NOT EXISTS classify_dom_media AFTER INSERT ON media
WHEN NEW.platform IN ('douyin','xiaohongshu')
BEGIN
  UPDATE assets SET
    content_type = b.kind,
    url = CASE WHEN b.kind='image_note' THEN replace(assets.url, )sql" + dy_video + ", " + dy_note + R"sql() ELSE assets.url END
  FROM browser_originals b
  WHERE b.platform=NEW.platform AND b.work_id=NEW.work_id
    AND assets.platform=NEW.platform AND assets.work_id=NEW.work_id
    AND assets.capture_layer='L2_DOM_FALLBACK';
END;

CREATE TABLE IF NOT EXISTS media_placeholders(
  asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE);

-- The first real capture of a work adopts its placeholder asset: the
-- placeholder moves into the capture's collection, where the asset upsert
-- meets it on the unique key and updates it in place.
CREATE TRIGGER IF NOT EXISTS adopt_media_placeholder BEFORE INSERT ON assets
WHEN EXISTS(SELECT 1 FROM assets a JOIN media_placeholders p ON p.asset_id=a.id
            WHERE a.platform=NEW.platform AND a.work_id=NEW.work_id)
BEGIN
  UPDATE assets SET collection_id=NEW.collection_id
  WHERE platform=NEW.platform AND work_id=NEW.work_id
    AND id IN (SELECT asset_id FROM media_placeholders);
  DELETE FROM media_placeholders
  WHERE asset_id IN (SELECT id FROM assets WHERE platform=NEW.platform AND work_id=NEW.work_id);
END;

CREATE TABLE IF NOT EXISTS checkpoints(
  job_id TEXT PRIMARY KEY REFERENCES jobs(id),
  data TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS rule_state(
  version TEXT PRIMARY KEY REFERENCES rule_cache(rule_version),
  rejected INTEGER NOT NULL DEFAULT 0);

-- A checkpoint whose text is not JSON reads as none (the runner starts that
-- job afresh) instead of failing every read of the jobs.
DROP VIEW IF EXISTS job_docs;
CREATE VIEW job_docs(id,doc) AS
SELECT j.id, json_object(
  'id', j.id,
  'assetId', j.asset_id,
  'type', j.job_type,
  'key', j.idempotency_key,
  'status', j.status,
  'checkpoint', json(CASE WHEN c.job_id IS NULL OR NOT json_valid(c.data) THEN '{}' ELSE c.data END))
FROM jobs j LEFT JOIN checkpoints c ON c.job_id=j.id;

-- No job stays running across a restart.
UPDATE jobs SET status='queued', lease_until=NULL WHERE status='running';

DROP VIEW IF EXISTS asset_documents;
CREATE VIEW asset_documents(id,doc) AS
SELECT a.id, json_object(
  'id', a.id,
  'collectionId', a.collection_id,
  'platform', a.platform,
  'workId', a.work_id,
  'isPublicWork', json(CASE WHEN a.is_public_work<>0 THEN 'true' ELSE 'false' END),
  'contentType', a.content_type,
  'sourceScene', a.source_scene,
  'captureLayer', a.capture_layer,
  'url', a.url,
  'authorId', a.author_id,
  'authorName', a.author_name,
  'title', a.title,
  'descText', a.desc_text,
  'tags', json(a.tags_json),
  'coverUrl', a.cover_url,
  'publishedAt', a.published_at,
  'durationMs', a.duration_ms,
  'metrics', json_object(
    'likes', a.likes,
    'comments', a.comments_count,
    'collects', a.collects,
    'shares', a.shares,
    'authorFans', a.author_fans,
    'likeToFansRatio', a.like_to_fans_ratio,
    'collectToLikeRatio', a.collect_to_like_ratio),
  'originalDetached', json(CASE WHEN d.key IS NULL THEN 'false' ELSE 'true' END),
  'mediaCandidates', json(a.media_candidates_json),
  'contentHash', a.content_hash,
  'mediaLocalPath', COALESCE(
    CASE WHEN d.key IS NULL THEN
      (SELECT m.path FROM media m WHERE m.platform=a.platform AND m.work_id=a.work_id ORDER BY m.idx LIMIT 1)
    END,
    a.media_local_path),
  'localImages', json(CASE WHEN a.content_type='image_note' AND d.key IS NULL THEN
      (SELECT json_group_array(o.path) FROM
        (SELECT m.path AS path FROM media m WHERE m.platform=a.platform AND m.work_id=a.work_id ORDER BY m.idx) o)
    ELSE '[]' END),
  'capturedComments', (SELECT COUNT(*) FROM asset_comments c WHERE c.platform=a.platform AND c.work_id=a.work_id),
  'audioLocalPath', a.audio_local_path,
  'status', a.status,
  'errorCode', a.error_code,
  'errorMessage', a.error_message,
  'createdAt', a.created_at,
  'updatedAt', a.updated_at)
FROM assets a LEFT JOIN settings d ON d.key='detached:'||a.id;

CREATE VIEW IF NOT EXISTS version_documents(asset_id,version_no,doc) AS
SELECT v.asset_id, v.version_no, json_object(
  'id', v.id,
  'assetId', v.asset_id,
  'versionNo', v.version_no,
  'parentVersionId', v.parent_version_id,
  'kind', v.kind,
  'engineName', v.engine_name,
  'fullText', v.full_text,
  'createdAt', v.created_at,
  'segments', json((SELECT json_group_array(json_object(
      'seq', o.seq, 'startMs', o.start_ms, 'endMs', o.end_ms, 'speaker', o.speaker, 'text', o.text))
    FROM (SELECT s.seq, s.start_ms, s.end_ms, s.speaker, s.text FROM asset_segments s
          WHERE s.version_id=v.id ORDER BY s.seq) o)))
FROM transcript_versions v;

-- Every file that belongs to an asset (duplicates kept). A work's media files
-- belong to every asset of the work, and to no asset (NULL) when none is left.
-- A checkpoint whose text is not JSON names no files: one damaged row must not
-- make every clean-up fail. Replaced on every start so that older files get
-- the current definition.
DROP VIEW IF EXISTS asset_files;
CREATE VIEW asset_files(asset_id,path) AS
SELECT id, media_local_path FROM assets WHERE media_local_path IS NOT NULL
UNION ALL
SELECT id, audio_local_path FROM assets WHERE audio_local_path IS NOT NULL
UNION ALL
SELECT a.id, m.path FROM media m LEFT JOIN assets a ON a.platform=m.platform AND a.work_id=m.work_id
UNION ALL
SELECT asset_id, image_path FROM asset_ocr_blocks WHERE image_path<>''
UNION ALL
SELECT j.asset_id, f.value
FROM jobs j JOIN (SELECT job_id, iif(json_valid(data), data, '{}') AS data FROM checkpoints) c ON c.job_id=j.id,
     json_each(c.data, '$.frames') f
WHERE json_type(c.data, '$.frames')='array' AND f.type='text';

CREATE TABLE IF NOT EXISTS pending_file_cleanup(
  path TEXT PRIMARY KEY);

-- Refuses to delete a busy asset; otherwise queues its files and removes the
-- rows that hang on it (analyses and covers go by ON DELETE CASCADE).
CREATE TRIGGER IF NOT EXISTS delete_asset_children BEFORE DELETE ON assets
BEGIN
  SELECT RAISE(ABORT, ')sql" + std::string(ASSET_BUSY_MESSAGE) + R"sql(')
  WHERE OLD.status IN ('running','fetching','extracting','polishing')
     OR EXISTS(SELECT 1 FROM jobs WHERE asset_id=OLD.id AND status='running');
  INSERT OR IGNORE INTO pending_file_cleanup(path) SELECT path FROM asset_files WHERE asset_id=OLD.id;
  DELETE FROM checkpoints WHERE job_id IN (SELECT id FROM jobs WHERE asset_id=OLD.id);
  DELETE FROM jobs WHERE asset_id=OLD.id;
  DELETE FROM asset_segments WHERE asset_id=OLD.id;
  DELETE FROM transcript_versions WHERE asset_id=OLD.id;
  DELETE FROM asset_ocr_blocks WHERE asset_id=OLD.id;
  DELETE FROM assets_fts WHERE asset_id=OLD.id;
  DELETE FROM media_placeholders WHERE asset_id=OLD.id;
END;

-- A work's media rows go with its last asset that still shows them.
DROP TRIGGER IF EXISTS delete_unshared_media;
CREATE TRIGGER delete_unshared_media AFTER DELETE ON assets
WHEN NOT EXISTS(SELECT 1 FROM assets a
                WHERE a.platform=OLD.platform AND a.work_id=OLD.work_id
                  AND NOT EXISTS(SELECT 1 FROM settings s WHERE s.key='detached:'||a.id))
BEGIN
  DELETE FROM media WHERE platform=OLD.platform AND work_id=OLD.work_id;
END;

CREATE TABLE IF NOT EXISTS cached_covers(
  asset_id TEXT PRIMARY KEY REFERENCES assets(id) ON DELETE CASCADE,
  path TEXT NOT NULL UNIQUE);

CREATE TRIGGER IF NOT EXISTS clean_cached_cover BEFORE DELETE ON cached_covers
BEGIN
  INSERT OR IGNORE INTO pending_file_cleanup(path) VALUES(OLD.path);
END;

CREATE TABLE IF NOT EXISTS asset_comments(
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  work_id TEXT NOT NULL,
  author_name TEXT NOT NULL DEFAULT '',
  content TEXT NOT NULL,
  likes INTEGER NOT NULL DEFAULT 0,
  created_at TEXT);
CREATE INDEX IF NOT EXISTS idx_comments_work ON asset_comments(platform,work_id,likes DESC);

CREATE TABLE IF NOT EXISTS brand_personas(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  profile_json TEXT NOT NULL,
  updated_at TEXT NOT NULL);

)sql";
  // The same text builds the replacement table in migrate_asset_analyses, so a new database and a
  // migrated one end up with the same columns and CHECK. On an older database this statement
  // changes nothing, and the migration that follows run_schema does the rebuild.
  s += asset_analyses_table_sql("asset_analyses");
  // The leading semicolon ends the asset_analyses statement, whose text comes without one. In the
  // change log further down, note 60000 deletes every seq up to 10000 and leaves 10001 to 60000,
  // which is 50000 notes; while seq is below 50001 the bound is zero or negative and nothing goes.
  // An asset update notes one id, or two when the id itself changes, because the document under
  // the old id disappears and one under the new id appears.
  s += R"sql(;

CREATE TABLE IF NOT EXISTS creator_accounts(
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL CHECK(platform IN ('douyin','xiaohongshu','wechat_channels')),
  nickname TEXT NOT NULL,
  handle TEXT NOT NULL DEFAULT '',
  avatar_url TEXT,
  updated_at TEXT NOT NULL,
  UNIQUE(platform,nickname));

CREATE TABLE IF NOT EXISTS hot_folder_imports(
  fingerprint TEXT PRIMARY KEY,
  imported_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS feishu_sync_log(
  sync_key TEXT PRIMARY KEY,
  table_id TEXT NOT NULL,
  record_id TEXT NOT NULL,
  synced_at TEXT NOT NULL);

CREATE TABLE IF NOT EXISTS publish_drafts(
  id TEXT PRIMARY KEY,
  asset_id TEXT,
  platform TEXT NOT NULL,
  publish_type TEXT NOT NULL DEFAULT 'video',
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  tags_json TEXT NOT NULL DEFAULT '[]',
  ai_declared INTEGER NOT NULL DEFAULT 1,
  status TEXT NOT NULL DEFAULT 'ready',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);

-- Which works' documents (asset_documents) may have changed, oldest first:
-- every write to a row a document is built from (the asset, its work's media
-- and comments, its detached mark) notes the id of each asset it touches, a
-- deleted one too. The snapshot reads it to send a page only the works that
-- changed since the snapshot the page holds. Only the newest 50000 notes are
-- kept; a page whose snapshot is older gets the whole document. AUTOINCREMENT
-- keeps numbers from being used again once the oldest notes are gone.
CREATE TABLE IF NOT EXISTS asset_changes(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  asset_id TEXT);

-- The triggers are made anew on every start, so that the current list of
-- what a document is built from always wins.
DROP TRIGGER IF EXISTS prune_asset_changes;
CREATE TRIGGER prune_asset_changes AFTER INSERT ON asset_changes
BEGIN
  DELETE FROM asset_changes WHERE seq <= NEW.seq - 50000;
END;

DROP TRIGGER IF EXISTS note_asset_insert;
CREATE TRIGGER note_asset_insert AFTER INSERT ON assets
BEGIN
  INSERT INTO asset_changes(asset_id) VALUES(NEW.id);
END;

DROP TRIGGER IF EXISTS note_asset_update;
CREATE TRIGGER note_asset_update AFTER UPDATE ON assets
BEGIN
  INSERT INTO asset_changes(asset_id) SELECT OLD.id WHERE OLD.id IS NOT NEW.id;
  INSERT INTO asset_changes(asset_id) VALUES(NEW.id);
END;

DROP TRIGGER IF EXISTS note_asset_delete;
CREATE TRIGGER note_asset_delete AFTER DELETE ON assets
BEGIN
  INSERT INTO asset_changes(asset_id) VALUES(OLD.id);
END;

)sql";
  // A work's media and comments show in the document of every asset of the
  // work; a detached mark in its asset's.
  for (const char* table : {"media", "asset_comments"}) {
    // A std::string, so that the + chains below concatenate; two string literals or a literal and
    // a char pointer cannot be added. The name goes into the SQL as a bare identifier, and a table
    // added to this loop must have platform and work_id columns, since the trigger bodies read
    // both.
    const std::string t = table;
    // Inserts one note per asset of the work: two when the work sits in two collections, and none
    // when the media arrived before any asset. Nothing is lost in the latter case, as
    // note_asset_insert notes the asset once it is stored.
    const std::string of_new = "INSERT INTO asset_changes(asset_id) SELECT id FROM assets "
                               "WHERE platform=NEW.platform AND work_id=NEW.work_id;\n";
    // The same lookup by the row's former key, for the events where an OLD row exists.
    const std::string of_old = "INSERT INTO asset_changes(asset_id) SELECT id FROM assets "
                               "WHERE platform=OLD.platform AND work_id=OLD.work_id;\n";
    // For media this gives note_media_insert, and for comments note_asset_comments_insert. An
    // insert has no OLD row, so its body uses the NEW lookup alone. A media insert may also fire
    // classify_dom_media, whose update of assets adds a note of its own through note_asset_update.
    s += "DROP TRIGGER IF EXISTS note_" + t + "_insert;\nCREATE TRIGGER note_" + t + "_insert AFTER INSERT ON " + t +
         "\nBEGIN\n  " + of_new + "END;\n\n";
    // Both lookups are needed because an update can move a row from one work to another, which
    // changes the documents of both. When the key stays the same, each asset is simply noted twice
    // and takes two places among the notes kept.
    s += "DROP TRIGGER IF EXISTS note_" + t + "_update;\nCREATE TRIGGER note_" + t + "_update AFTER UPDATE ON " + t +
         "\nBEGIN\n  " + of_old + "  " + of_new + "END;\n\n";
    // This also fires for the rows delete_unshared_media removes. The deleted asset is no longer
    // in the table by then and has its note from note_asset_delete; what the lookup still finds
    // are assets of the same work with a detached mark.
    s += "DROP TRIGGER IF EXISTS note_" + t + "_delete;\nCREATE TRIGGER note_" + t + "_delete AFTER DELETE ON " + t +
         "\nBEGIN\n  " + of_old + "END;\n\n";
  }
  // The prefix 'detached:' is 9 characters long, so the id starts at character 10: 'detached:a1'
  // yields 'a1'. It must stay the same key that asset_documents joins on. Other settings share
  // this table, and the WHEN clauses keep them from adding notes. The update trigger tests the old
  // and the new key separately, since a changed key can remove the mark from one asset and put it
  // on another.
  s += R"sql(DROP TRIGGER IF EXISTS note_detached_insert;
CREATE TRIGGER note_detached_insert AFTER INSERT ON settings WHEN substr(NEW.key,1,9)='detached:'
BEGIN
  INSERT INTO asset_changes(asset_id) VALUES(substr(NEW.key,10));
END;

DROP TRIGGER IF EXISTS note_detached_update;
CREATE TRIGGER note_detached_update AFTER UPDATE ON settings
WHEN substr(OLD.key,1,9)='detached:' OR substr(NEW.key,1,9)='detached:'
BEGIN
  INSERT INTO asset_changes(asset_id) SELECT substr(OLD.key,10) WHERE substr(OLD.key,1,9)='detached:';
  INSERT INTO asset_changes(asset_id) SELECT substr(NEW.key,10) WHERE substr(NEW.key,1,9)='detached:';
END;

DROP TRIGGER IF EXISTS note_detached_delete;
CREATE TRIGGER note_detached_delete AFTER DELETE ON settings WHEN substr(OLD.key,1,9)='detached:'
BEGIN
  INSERT INTO asset_changes(asset_id) VALUES(substr(OLD.key,10));
END;
)sql";
  return s;
}

}  // namespace

// The name is inserted unquoted, so it must be a plain identifier. No view or trigger here names
// asset_analyses, and that matters to the migration: SQLite checks views and triggers when it
// renames a table, and one that named the table just dropped would make the rename fail.
std::string asset_analyses_table_sql(const std::string& table_name) {
  // SQLite keeps this text in sqlite_master, and migrate_asset_analyses searches it for 'chapters'
  // with the quotes, so that spelling marks a current table; without it the table would be rebuilt
  // on every start. A further kind needs its own test there, because ALTER TABLE cannot change a
  // CHECK. A new column must also fit the column list that the migration copies.
  return "CREATE TABLE IF NOT EXISTS " + table_name +
         "(\n"
         "  id TEXT PRIMARY KEY,\n"
         "  asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,\n"
         "  kind TEXT NOT NULL CHECK(kind IN ('breakdown','rewrite','comment_cluster','chapters')),\n"
         "  content TEXT NOT NULL,\n"
         "  created_at TEXT NOT NULL)";
}

// Built on the first call and kept until the program ends, so the returned reference stays valid;
// C++ makes the initialisation of a local static safe when several threads arrive at once.
const std::string& schema_batch_one() {
  static const std::string text = make_batch_one();
  return text;
}

// Kept the same way, so the splicing and the trigger loop run once per process however often the
// text is asked for.
const std::string& schema_batch_two() {
  static const std::string text = make_batch_two();
  return text;
}

// Call this at start-up only, with no transaction open and before any job runs: batch two puts
// every running job back to queued, which would also hit one that is really in progress. No
// transaction is opened here, so an error part of the way may leave earlier statements in place;
// the next start can run the script again because its statements are repeatable.
Result<void> run_schema(sqlite3* conn) {
  // Batch one has to succeed first, since batch two updates jobs and attaches triggers to assets;
  // on an error the second script is not started.
  if (auto r = execute_script(conn, schema_batch_one()); !r) return r;
  return execute_script(conn, schema_batch_two());
}

}  // namespace vantrel::db
