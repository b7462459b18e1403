// The schema script on a real file: idempotence, constraints, and each view
// and trigger on a small fixture.
#include "db/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "schema_fixture.h"

namespace vantrel::db {
namespace {

using nlohmann::json;
using testing::AssetRow;
using testing::count;
using testing::exec;
using testing::insert_asset;
using testing::SchemaDb;
using testing::text;

// Expected links start from the configured origins, so the tests hold for whatever origins the
// build sets.
const std::string DY = build::DOUYIN_WEB_ORIGIN;
const std::string XHS = build::XIAOHONGSHU_WEB_ORIGIN;

// Returns the whole schema as text, one line per table, index, view or trigger, for comparison
// before and after a run. SQLite stores NULL as the sql of its automatic indexes, and joining NULL
// would make the whole line NULL, hence the IFNULL. Sorting by name keeps the order of creation
// out of the result.
std::string catalogue(sqlite3* db) {
  auto rows = query_list(db, "SELECT type||' '||name||' '||tbl_name||' '||IFNULL(sql,'') FROM sqlite_master ORDER BY name",
                         [](const Statement& s) { return s.column_text(0); });
  EXPECT_TRUE(rows.has_value());
  std::string out;
  for (const auto& r : *rows) out += r + "\n";
  return out;
}

// Reads one JSON document from a view. A query that fails or finds no row fails the test and gives
// a null json, so the caller's comparisons go on without a crash.
json doc(sqlite3* db, const std::string& view, const std::string& where) {
  auto r = query_one(db, "SELECT doc FROM " + view + " WHERE " + where, read_json_column_row);
  EXPECT_TRUE(r.has_value()) << view << " " << where << ": " << (r ? "" : r.error().message());
  return r ? *r : json();
}

json asset_doc(sqlite3* db, const std::string& id) { return doc(db, "asset_documents", "id='" + id + "'"); }

TEST(Schema, RunningTheScriptAgainChangesNothing) {
  SchemaDb t;
  // The rows are there to catch a script that drops and recreates a table: the catalogue could
  // look the same afterwards while the data was gone.
  insert_asset(t.db(), {.id = "a1"});
  exec(t.db(), "INSERT INTO settings VALUES('k','v'); INSERT INTO media VALUES('douyin','w1',0,'/m/a.mp4');");
  const std::string before = catalogue(t.db());
  const auto rows_before = count(t.db(), "SELECT (SELECT COUNT(*) FROM assets)+(SELECT COUNT(*) FROM settings)"
                                         "+(SELECT COUNT(*) FROM media)+(SELECT COUNT(*) FROM collections)");
  // The fixture has already set the schema up, so these are repeated runs on a complete database.
  ASSERT_TRUE(run_schema(t.db()).has_value());
  ASSERT_TRUE(run_schema(t.db()).has_value());
  EXPECT_EQ(catalogue(t.db()), before);
  EXPECT_EQ(count(t.db(), "SELECT (SELECT COUNT(*) FROM assets)+(SELECT COUNT(*) FROM settings)"
                          "+(SELECT COUNT(*) FROM media)+(SELECT COUNT(*) FROM collections)"),
            rows_before);
  // The journal mode is stored in the file, but foreign_keys belongs to the connection and has to
  // be switched on for each one. The constraint and cascade tests below depend on it.
  EXPECT_EQ(*text(t.db(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(count(t.db(), "PRAGMA foreign_keys"), 1);
}

TEST(Schema, ExistingTablesAreNotAltered) {
  SchemaDb t(false);
  // The table exists before the schema runs, with a note column of its own. The script has to
  // accept it as it stands, so both the three columns and the row survive.
  exec(t.db(), "CREATE TABLE brand_personas(id TEXT PRIMARY KEY, name TEXT NOT NULL, note TEXT);"
               "INSERT INTO brand_personas VALUES('p','n','kept')");
  auto r = t.init();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM pragma_table_info('brand_personas')"), 3);
  EXPECT_EQ(*text(t.db(), "SELECT note FROM brand_personas"), "kept");
}

TEST(Schema, AssetColumnsKeepTheirOrder) {
  SchemaDb t;
  // cid is the position of a column in its table. The inner query sorts first, because
  // group_concat joins the rows in the order it receives them. A column that is added, moved or
  // renamed has to be changed in this list too.
  EXPECT_EQ(*text(t.db(), "SELECT group_concat(name,',') FROM (SELECT name FROM pragma_table_info('assets') ORDER BY cid)"),
            "id,collection_id,platform,work_id,is_public_work,content_type,source_scene,capture_layer,url,author_id,"
            "author_name,author_fans,title,desc_text,tags_json,cover_url,published_at,duration_ms,likes,comments_count,"
            "collects,shares,like_to_fans_ratio,collect_to_like_ratio,media_candidates_json,content_hash,"
            "media_local_path,audio_local_path,status,error_code,error_message,attempts,created_at,updated_at");
  EXPECT_EQ(*text(t.db(), "SELECT group_concat(name,',') FROM (SELECT name FROM pragma_table_info('assets_fts') ORDER BY cid)"),
            "asset_id,title,desc_text,transcript_text,ocr_text");
}

TEST(Schema, ConstraintsRefuseBadRows) {
  SchemaDb t;
  insert_asset(t.db(), {.id = "a1"});
  // These are the valid rows that the refused statements collide with or refer to. Parents come
  // before children, as foreign keys are on: the version before its segment, the job before its
  // checkpoint. The inserts name no columns, so they also depend on the column count and order of
  // each table.
  exec(t.db(),
       "INSERT INTO transcript_versions VALUES('v1','a1',1,NULL,'machine_raw','e','x','t');"
       "INSERT INTO asset_segments VALUES('s1','v1','a1',0,0,10,NULL,'x');"
       "INSERT INTO asset_ocr_blocks VALUES('o1','a1',0,NULL,'/m/f.jpg','x','t');"
       "INSERT INTO jobs VALUES('j1','a1','asr_cloud','k1','queued',10,0,NULL,NULL,'t','t');"
       "INSERT INTO checkpoints VALUES('j1','{}');"
       "INSERT INTO media VALUES('douyin','w1',0,'/m/a.mp4');"
       "INSERT INTO cached_covers VALUES('a1','/m/c.jpg');");
  // Each row is refused by the constraint named beside it, not by some other
  // fault of the statement (a typo, a wrong column count).
  const std::string check = "CHECK constraint failed: ";
  const std::string unique = "UNIQUE constraint failed: ";
  const std::string foreign_key = "FOREIGN KEY constraint failed";
  // Each entry departs from a valid row in the one respect named beside it. For segments, a start
  // of -1 breaks the start_ms check, while 20 to 10 has a valid start and breaks only end_ms.
  // SQLite names the columns for UNIQUE failures but gives no detail for foreign keys, so those
  // entries expect the bare message.
  const struct {
    const char* sql;
    std::string why;
  } refused[] = {
      {"INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,created_at,"
       "updated_at) VALUES('x','c1','douyin','w9','text','single','L1','', 't','t')",
       check + "content_type"},
      {"INSERT INTO assets(id,collection_id,platform,work_id,is_public_work,content_type,source_scene,capture_layer,url,"
       "created_at,updated_at) VALUES('x','c1','douyin','w9',2,'video','single','L1','','t','t')",
       check + "is_public_work"},
      {"INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,created_at,"
       "updated_at) VALUES('x','c1','douyin','w1','video','single','L1','','t','t')",
       unique + "assets.collection_id, assets.platform, assets.work_id"},
      {"INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,created_at,"
       "updated_at) VALUES('x','nope','douyin','w9','video','single','L1','','t','t')",
       foreign_key},
      {"INSERT INTO collections(id,name,is_tracked,created_at,updated_at) VALUES('c9','n',5,'t','t')",
       check + "is_tracked"},
      {"INSERT INTO rule_cache VALUES('r','{}',2,0,'t')", check + "is_active"},
      {"INSERT INTO asset_segments VALUES('s2','v1','a1',1,-1,10,NULL,'x')", check + "start_ms"},
      {"INSERT INTO asset_segments VALUES('s2','v1','a1',1,20,10,NULL,'x')", check + "end_ms"},
      {"INSERT INTO asset_segments VALUES('s2','v1','a1',0,0,10,NULL,'x')",
       unique + "asset_segments.version_id, asset_segments.seq"},
      {"INSERT INTO transcript_versions VALUES('v2','a1',1,NULL,'machine_raw','e','x','t')",
       unique + "transcript_versions.asset_id, transcript_versions.version_no"},
      {"INSERT INTO transcript_versions VALUES('v2','a1',2,NULL,'guess','e','x','t')", check + "kind"},
      {"INSERT INTO asset_ocr_blocks VALUES('o2','a1',0,NULL,'/m/g.jpg','x','t')",
       unique + "asset_ocr_blocks.asset_id, asset_ocr_blocks.frame_index"},
      {"INSERT INTO jobs VALUES('j2','a1','transcode','k2','queued',10,0,NULL,NULL,'t','t')", check + "job_type"},
      {"INSERT INTO jobs VALUES('j2','a1','asr_cloud','k2','paused',10,0,NULL,NULL,'t','t')", check + "status"},
      {"INSERT INTO jobs VALUES('j2','a1','asr_cloud','k1','queued',10,0,NULL,NULL,'t','t')",
       unique + "jobs.idempotency_key"},
      {"DELETE FROM jobs WHERE id='j1'", foreign_key},  // its checkpoint still refers to it
      {"INSERT INTO creator_accounts VALUES('ca','local','n','',NULL,'t')", check + "platform"},
      {"INSERT INTO asset_analyses VALUES('n1','a1','summary','x','t')", check + "kind"},
      {"INSERT INTO media VALUES('douyin','w2',0,'/m/a.mp4')", unique + "media.path"},
      {"INSERT INTO cached_covers VALUES('a2','/m/c.jpg')", unique + "cached_covers.path"},
      {"INSERT INTO rule_state VALUES('unknown-version',1)", foreign_key},
  };
  // A refused statement leaves no change behind, so the entries don't depend on one another's
  // order.
  for (const auto& r : refused) {
    auto result = execute(t.db(), r.sql);
    ASSERT_FALSE(result.has_value()) << r.sql;
    // Only the start is compared, because SQLite may follow a CHECK failure with the expression's
    // text, which goes on after the column name.
    EXPECT_TRUE(result.error().message().starts_with(r.why)) << r.sql << "\n-> " << result.error().message();
  }
  // The same work in another collection is a separate asset.
  insert_asset(t.db(), {.id = "a2", .collection = "c2"});
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM assets WHERE work_id='w1'"), 2);
}

// --- Views -----------------------------------------------------------------

TEST(Views, AssetDocumentHasEveryMemberInOrder) {
  SchemaDb t;
  insert_asset(t.db(), {.id = "a1", .url = "https://x/1"});
  // tags_json and media_candidates_json are stored as text but must appear in the document as
  // nested arrays, not as quoted strings. Of the three comments two belong to work w1, so
  // capturedComments is 2, while metrics.comments stays null because it comes from a column that
  // is not set here.
  exec(t.db(),
       R"(UPDATE assets SET author_name='auth', tags_json='["t1","t2"]', duration_ms=1500, likes=7,
          like_to_fans_ratio=0.5, media_candidates_json='[{"index":0,"url":"u"}]', is_public_work=0
          WHERE id='a1';
          INSERT INTO asset_comments VALUES('cm1','douyin','w1','x','hi',3,NULL),('cm2','douyin','w1','y','yo',1,NULL),
                                           ('cm3','douyin','w2','z','no',1,NULL);)");
  // The raw text is compared because the json type used here sorts object members by name, so
  // parsing would hide a change of order. It also tells false from 0 for isPublicWork.
  const auto raw = text(t.db(), "SELECT doc FROM asset_documents WHERE id='a1'");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw,
            R"({"id":"a1","collectionId":"c1","platform":"douyin","workId":"w1","isPublicWork":false,)"
            R"("contentType":"video","sourceScene":"single","captureLayer":"L1_PASSIVE_INTERCEPT","url":"https://x/1",)"
            R"("authorId":null,"authorName":"auth","title":"","descText":"","tags":["t1","t2"],"coverUrl":null,)"
            R"("publishedAt":null,"durationMs":1500,"metrics":{"likes":7,"comments":null,"collects":null,)"
            R"("shares":null,"authorFans":null,"likeToFansRatio":0.5,"collectToLikeRatio":null},)"
            R"("originalDetached":false,"mediaCandidates":[{"index":0,"url":"u"}],"contentHash":null,)"
            R"("mediaLocalPath":null,"localImages":[],"capturedComments":2,"audioLocalPath":null,"status":"queued",)"
            R"("errorCode":null,"errorMessage":null,"createdAt":"t0","updatedAt":"t0"})");
}

TEST(Views, WorkMediaInIndexOrderSharedAcrossAssetsWithDetachedFallback) {
  SchemaDb t;
  // note and video are two assets of the same work w1 in different collections, so they share its
  // media rows. lone belongs to w2, which has no media rows, and so falls back to its own path
  // column.
  insert_asset(t.db(), {.id = "note", .collection = "c1", .content_type = "image_note"});
  insert_asset(t.db(), {.id = "video", .collection = "c2", .content_type = "video"});
  insert_asset(t.db(), {.id = "lone", .collection = "c3", .work_id = "w2", .media_local_path = "/old/x.mp4"});
  // Index 2 goes in before index 1, so a view that relied on the order of insertion would list the
  // pictures wrongly.
  exec(t.db(), "INSERT INTO media VALUES('douyin','w1',0,'/m/p0.jpg'),('douyin','w1',2,'/m/p2.jpg'),"
               "('douyin','w1',1,'/m/p1.jpg')");

  json note = asset_doc(t.db(), "note");
  // Only an image note lists the work's files as localImages. The video asset takes the file at
  // index 0 as its path and has an empty list, even though the work has three files.
  EXPECT_EQ(note["localImages"], json::parse(R"(["/m/p0.jpg","/m/p1.jpg","/m/p2.jpg"])"));
  EXPECT_EQ(note["mediaLocalPath"], "/m/p0.jpg");
  json video = asset_doc(t.db(), "video");
  EXPECT_EQ(video["mediaLocalPath"], "/m/p0.jpg");
  EXPECT_EQ(video["localImages"], json::array());
  json lone = asset_doc(t.db(), "lone");
  EXPECT_EQ(lone["mediaLocalPath"], "/old/x.mp4");
  EXPECT_EQ(lone["localImages"], json::array());

  // Any value, even the empty text, detaches.
  exec(t.db(), "UPDATE assets SET media_local_path='/old/n.jpg' WHERE id='note';"
               "INSERT INTO settings VALUES('detached:note','')");
  // The setting's key ends in an asset id, so detaching affects that asset alone. note now shows
  // its own stored path and no pictures, while video still shows the shared file.
  note = asset_doc(t.db(), "note");
  EXPECT_EQ(note["originalDetached"], true);
  EXPECT_EQ(note["mediaLocalPath"], "/old/n.jpg");
  EXPECT_EQ(note["localImages"], json::array());
  EXPECT_EQ(asset_doc(t.db(), "video")["mediaLocalPath"], "/m/p0.jpg");
  EXPECT_EQ(asset_doc(t.db(), "video")["originalDetached"], false);
}

TEST(Views, BrowserOriginalsKindFromTheFirstFile) {
  SchemaDb t;
  // Extensions match by exact case: .mp3 gives audio but .MP3 gives video, and .JPG is likewise
  // not taken as a picture. What is not recognised counts as video. Works of wechat_channels and
  // local are not listed at all.
  struct Case {
    const char* platform;
    const char* first;   // extension of the file at index 0
    const char* kind;    // nullptr: the work is not listed
  } cases[] = {
      {"douyin", ".mp3", "audio"},       {"douyin", ".MP3", "video"},
      {"douyin", ".jpg", "image_note"},  {"xiaohongshu", ".png", "image_note"},
      {"douyin", ".webp", "image_note"}, {"douyin", ".JPG", "video"},
      {"douyin", ".mp4", "video"},       {"wechat_channels", ".mp4", nullptr},
      {"local", ".jpg", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new work id for each case keeps the lookup to one work and the paths distinct, which the
    // unique media.path requires.
    const std::string work = "w" + std::to_string(++n);
    ASSERT_TRUE(execute(t.db(), "INSERT INTO media VALUES(?,?,0,?)", c.platform, work, "/m/" + work + c.first).has_value());
    // A later file never decides the kind.
    ASSERT_TRUE(execute(t.db(), "INSERT INTO media VALUES(?,?,1,?)", c.platform, work, "/m/z" + work + ".mp3").has_value());
    // The result has two layers: the outer one says whether the query ran, the inner one whether
    // the work has a row. An unlisted work is a query that succeeds with an empty inner value.
    auto kind = query_optional_text(t.db(), "SELECT kind FROM browser_originals WHERE platform=? AND work_id=?",
                                    c.platform, work);
    ASSERT_TRUE(kind.has_value());
    if (c.kind == nullptr) {
      EXPECT_FALSE(kind->has_value()) << c.first;
    } else {
      EXPECT_EQ(kind->value_or("<none>"), c.kind) << c.first;
    }
  }
}

TEST(Views, OrphanMediaLabelsAndLinksUntilAnAssetExists) {
  SchemaDb t;
  exec(t.db(), "INSERT INTO media VALUES('douyin','1',0,'/m/1.mp4'),('douyin','2',0,'/m/2.jpg'),"
               "('xiaohongshu','x3',0,'/m/3.jpg')");
  // base is only the start of a link, to which the work id is still to be added. The kind decides
  // between /video/ and /note/ for douyin, as works 1 and 2 show.
  auto rows = query_list(t.db(), "SELECT json_array(platform,work_id,kind,label,base) FROM orphan_media ORDER BY work_id",
                         read_json_column_row);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], json::array({"douyin", "1", "video", "抖音", DY + "/video/"}));
  EXPECT_EQ((*rows)[1], json::array({"douyin", "2", "image_note", "抖音", DY + "/note/"}));
  EXPECT_EQ((*rows)[2], json::array({"xiaohongshu", "x3", "image_note", "小红书", XHS + "/explore/"}));
  // The view lists works without an asset, so an asset for work 1 takes the count from 3 to 2
  // while the media row stays.
  insert_asset(t.db(), {.id = "a", .work_id = "1"});
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM orphan_media"), 2);
}

TEST(Views, JobAndVersionDocuments) {
  SchemaDb t;
  insert_asset(t.db(), {.id = "a1"});
  // The segments go in as 2, 0, 1, so the version document has to sort them by seq. Only j1 gets a
  // checkpoint.
  exec(t.db(),
       R"(INSERT INTO jobs VALUES('j1','a1','asr_cloud','k1','queued',10,0,NULL,NULL,'t','t'),
                                ('j2','a1','ocr_cloud','k2','failed',10,0,NULL,NULL,'t','t');
          INSERT INTO checkpoints VALUES('j1','{"step":2,"frames":["/m/f.jpg"]}');
          INSERT INTO transcript_versions VALUES('v1','a1',1,NULL,'machine_raw','eng','hello','t1');
          INSERT INTO asset_segments VALUES('s2','v1','a1',2,20,30,NULL,'c'),('s0','v1','a1',0,0,10,'A','a'),
                                           ('s1','v1','a1',1,10,20,NULL,'b');)");
  EXPECT_EQ(*text(t.db(), "SELECT doc FROM job_docs WHERE id='j1'"),
            R"({"id":"j1","assetId":"a1","type":"asr_cloud","key":"k1","status":"queued",)"
            R"("checkpoint":{"step":2,"frames":["/m/f.jpg"]}})");
  // A job without a checkpoint shows an empty object, so readers can look up members without
  // testing for null first.
  EXPECT_EQ(doc(t.db(), "job_docs", "id='j2'")["checkpoint"], json::object());
  EXPECT_EQ(*text(t.db(), "SELECT doc FROM version_documents WHERE asset_id='a1' AND version_no=1"),
            R"({"id":"v1","assetId":"a1","versionNo":1,"parentVersionId":null,"kind":"machine_raw",)"
            R"("engineName":"eng","fullText":"hello","createdAt":"t1","segments":[)"
            R"({"seq":0,"startMs":0,"endMs":10,"speaker":"A","text":"a"},)"
            R"({"seq":1,"startMs":10,"endMs":20,"speaker":null,"text":"b"},)"
            R"({"seq":2,"startMs":20,"endMs":30,"speaker":null,"text":"c"}]})");
}

TEST(Views, AssetFilesListsEverySource) {
  SchemaDb t;
  insert_asset(t.db(), {.id = "a1", .media_local_path = "/m/local.mp4", .audio_local_path = "/m/a.m4a"});
  insert_asset(t.db(), {.id = "a2", .collection = "c2"});
  // The data covers each kind of source along with values to skip. The work "gone" has no asset,
  // o2 has an empty frame path, the frames of j1 hold the number 7 between two paths, and the
  // frames of j2 are a text instead of an array.
  exec(t.db(),
       R"(INSERT INTO media VALUES('douyin','w1',0,'/m/v.mp4'),('douyin','gone',0,'/m/orphan.mp4');
          INSERT INTO asset_ocr_blocks VALUES('o1','a1',0,NULL,'/m/f0.jpg','x','t'),('o2','a1',1,NULL,'','y','t');
          INSERT INTO jobs VALUES('j1','a1','ocr_cloud','k1','queued',10,0,NULL,NULL,'t','t'),
                                 ('j2','a1','ocr_cloud','k2','queued',10,0,NULL,NULL,'t','t');
          INSERT INTO checkpoints VALUES('j1','{"frames":["/m/k1.jpg",7,"/m/k2.jpg"]}'),('j2','{"frames":"/m/no.jpg"}');)");
  // A file without an asset has a NULL asset_id, printed as "-", which sorts before the letters.
  auto rows = query_list(t.db(), "SELECT IFNULL(asset_id,'-')||' '||path FROM asset_files ORDER BY 1",
                         [](const Statement& s) { return s.column_text(0); });
  ASSERT_TRUE(rows.has_value());
  // /m/v.mp4 appears once for a1 and once for a2, because both show work w1. Code that removes a
  // file for one asset has to allow for the other.
  EXPECT_EQ(*rows, (std::vector<std::string>{"- /m/orphan.mp4", "a1 /m/a.m4a", "a1 /m/f0.jpg", "a1 /m/k1.jpg",
                                             "a1 /m/k2.jpg", "a1 /m/local.mp4", "a1 /m/v.mp4", "a2 /m/v.mp4"}));
}

// --- Triggers --------------------------------------------------------------

TEST(Triggers, ReceiptsKeepTheNewest1024) {
  SchemaDb t;
  // One transaction around all the inserts avoids a separate commit for each of the 1025 receipts.
  // The trigger must therefore trim within an open transaction.
  auto tx = Transaction::begin(t.db());
  ASSERT_TRUE(tx.has_value());
  for (int i = 1; i <= 1025; ++i) {
    ASSERT_TRUE(insert_capture_receipt(t.db(), "r" + std::to_string(i), "[]").has_value());
    // At exactly 1024 nothing may be dropped yet.
    if (i == 1024) {
      EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM capture_receipts"), 1024);
    }
  }
  ASSERT_TRUE(tx->commit().has_value());
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM capture_receipts"), 1024);
  // Receipt 1025 pushes out r1 alone, which makes r2 the oldest one kept.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM capture_receipts WHERE id='r1'"), 0);
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM capture_receipts WHERE id IN ('r2','r1025')"), 2);
}

TEST(Triggers, FirstPictureReclassifiesPageMarkupAssetsOnly) {
  SchemaDb t;
  // The link contains the /video/ part twice, so the test shows that every occurrence is replaced,
  // the one in the query included.
  const std::string video_url = DY + "/video/123?x=" + DY + "/video/";
  // Only dom meets both conditions: it belongs to work 123 and was captured from page markup. l1
  // has the right work but another layer, and other has the right layer but another work.
  insert_asset(t.db(), {.id = "dom", .collection = "c1", .work_id = "123", .layer = "L2_DOM_FALLBACK", .url = video_url});
  insert_asset(t.db(), {.id = "l1", .collection = "c2", .work_id = "123", .url = video_url});
  insert_asset(t.db(), {.id = "other", .collection = "c3", .work_id = "456", .layer = "L2_DOM_FALLBACK", .url = video_url});
  // The picture is stored at index 0, and the change to the assets follows from this write alone,
  // with no update of assets by the caller.
  ASSERT_TRUE(upsert_media_file(t.db(), "douyin", "123", 0, "/m/p.jpg").has_value());
  EXPECT_EQ(*text(t.db(), "SELECT content_type||' '||url FROM assets WHERE id='dom'"),
            "image_note " + DY + "/note/123?x=" + DY + "/note/");
  EXPECT_EQ(*text(t.db(), "SELECT content_type||' '||url FROM assets WHERE id='l1'"), "video " + video_url);
  EXPECT_EQ(*text(t.db(), "SELECT content_type||' '||url FROM assets WHERE id='other'"), "video " + video_url);
  // A video first file keeps the link as it is.
  insert_asset(t.db(), {.id = "dom2", .collection = "c4", .work_id = "789", .content_type = "image_note",
                        .layer = "L2_DOM_FALLBACK", .url = video_url});
  // dom2 starts as an image note whose link already points to /video/. The .mp4 corrects its
  // content type to video.
  ASSERT_TRUE(upsert_media_file(t.db(), "douyin", "789", 0, "/m/v.mp4").has_value());
  EXPECT_EQ(*text(t.db(), "SELECT content_type||' '||url FROM assets WHERE id='dom2'"), "video " + video_url);
}

TEST(Triggers, FirstCaptureAdoptsThePlaceholder) {
  SchemaDb t;
  // A placeholder is an ordinary asset row whose id also stands in media_placeholders. Without
  // that mark the insert below would create a second asset for the work.
  insert_asset(t.db(), {.id = "ph", .collection = "douyin-single", .layer = "L2_DOM_FALLBACK"});
  // The transcript version stands for work done on the placeholder before the first capture. The
  // collection "real" has to exist already, because an asset must refer to a known collection.
  exec(t.db(), "INSERT INTO media_placeholders VALUES('ph');"
               "INSERT INTO transcript_versions VALUES('v1','ph',1,NULL,'manual_edit','e','x','t');"
               "INSERT INTO collections(id,name,created_at,updated_at) VALUES('real','r','t','t')");
  // At the start no asset of work w1 is in "real", so the conflict clause alone would not apply.
  // The trigger first moves the placeholder there; the insert then conflicts with it and becomes
  // an update, and RETURNING gives "ph" instead of "new".
  auto id = query_one(
      t.db(),
      "INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,created_at,"
      "updated_at) VALUES('new','real','douyin','w1','video','search','L1_PASSIVE_INTERCEPT','u','t','t') "
      "ON CONFLICT(collection_id,platform,work_id) DO UPDATE SET capture_layer=excluded.capture_layer RETURNING id",
      [](const Statement& s) { return s.column_text(0); });
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "ph");
  EXPECT_EQ(*text(t.db(), "SELECT collection_id||' '||capture_layer FROM assets"), "real L1_PASSIVE_INTERCEPT");
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM media_placeholders"), 0);
  // The version survives because the placeholder's row is updated in place. Replacing the row
  // would have removed or orphaned what hangs on it.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM transcript_versions WHERE asset_id='ph'"), 1);
}

TEST(Triggers, BusyAssetIsNotDeleted) {
  SchemaDb t;
  // There are two separate ways to be busy. jobbusy has an idle status but a running job, and
  // statusbusy has no job but the status 'polishing'.
  insert_asset(t.db(), {.id = "jobbusy", .collection = "c1"});
  insert_asset(t.db(), {.id = "statusbusy", .collection = "c2", .status = "polishing"});
  exec(t.db(), "INSERT INTO jobs VALUES('j1','jobbusy','asr_cloud','k1','running',10,0,NULL,NULL,'t','t');"
               "INSERT INTO media VALUES('douyin','w1',0,'/m/v.mp4')");
  for (const char* id : {"jobbusy", "statusbusy"}) {
    auto r = execute(t.db(), "DELETE FROM assets WHERE id=?", id);
    ASSERT_FALSE(r.has_value()) << id;
    // The trigger's text arrives unchanged as the error message, so callers can recognise a busy
    // asset by comparing it with the constant.
    EXPECT_EQ(r.error().message(), ASSET_BUSY_MESSAGE);
  }
  // A refused delete must leave no trace: assets, job and media row all remain, and no file is
  // queued for removal.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM assets"), 2);
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM jobs"), 1);
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM media"), 1);
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM pending_file_cleanup"), 0);
}

TEST(Triggers, DeletingAnIdleAssetQueuesFilesAndRemovesItsRows) {
  SchemaDb t;
  insert_asset(t.db(), {.id = "a1", .collection = "c1", .audio_local_path = "/m/a.m4a"});
  insert_asset(t.db(), {.id = "keep", .collection = "c2", .work_id = "w2"});
  // Gives a1 a row in each table that can hold something of an asset. Its job is completed, so it
  // does not block the delete. keep has another work and a search row of its own, to show that the
  // delete reaches no further than a1.
  exec(t.db(),
       R"(INSERT INTO transcript_versions VALUES('v1','a1',1,NULL,'machine_raw','e','x','t');
          INSERT INTO asset_segments VALUES('s1','v1','a1',0,0,10,NULL,'x');
          INSERT INTO asset_ocr_blocks VALUES('o1','a1',0,NULL,'/m/f.jpg','x','t');
          INSERT INTO jobs VALUES('j1','a1','ocr_cloud','k1','completed',10,0,NULL,NULL,'t','t');
          INSERT INTO checkpoints VALUES('j1','{"frames":["/m/k.jpg"]}');
          INSERT INTO asset_analyses VALUES('n1','a1','chapters','x','t');
          INSERT INTO cached_covers VALUES('a1','/m/cover.jpg');
          INSERT INTO media_placeholders VALUES('a1');
          INSERT INTO assets_fts(asset_id,title,desc_text,transcript_text,ocr_text) VALUES('a1','t','d','x','y'),
                                                                                     ('keep','t','d','','');
          INSERT INTO media VALUES('douyin','w1',0,'/m/v.mp4');)");
  ASSERT_TRUE(execute(t.db(), "DELETE FROM assets WHERE id='a1'").has_value());
  auto queued = query_list(t.db(), "SELECT path FROM pending_file_cleanup ORDER BY path",
                           [](const Statement& s) { return s.column_text(0); });
  // The five paths come from the audio column, the cover, the OCR frame, the frames in the job's
  // checkpoint and the work's media row. They have to be collected while those rows still exist,
  // since the same delete removes them.
  EXPECT_EQ(*queued, (std::vector<std::string>{"/m/a.m4a", "/m/cover.jpg", "/m/f.jpg", "/m/k.jpg", "/m/v.mp4"}));
  // media is empty too, because no other asset belongs to work w1. The checkpoint goes along with
  // its job, although deleting the job alone is refused while a checkpoint refers to it.
  for (const char* table : {"transcript_versions", "asset_segments", "asset_ocr_blocks", "jobs", "checkpoints",
                            "asset_analyses", "cached_covers", "media_placeholders", "media"}) {
    EXPECT_EQ(count(t.db(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Search rows are matched by asset_id, so only the one of a1 goes.
  EXPECT_EQ(*text(t.db(), "SELECT group_concat(asset_id) FROM assets_fts"), "keep");
}

TEST(Triggers, SharedWorkFilesStayWhileAnotherAssetShowsThem) {
  SchemaDb t;
  // All three assets show work w1. After a is deleted, b and c still show its file, so the media
  // row stays. Then c is detached and b deleted, which leaves no asset that shows the file,
  // although c still belongs to the work.
  insert_asset(t.db(), {.id = "a", .collection = "c1"});
  insert_asset(t.db(), {.id = "b", .collection = "c2"});
  insert_asset(t.db(), {.id = "c", .collection = "c3"});
  exec(t.db(), "INSERT INTO media VALUES('douyin','w1',0,'/m/v.mp4')");
  ASSERT_TRUE(execute(t.db(), "DELETE FROM assets WHERE id='a'").has_value());
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM media"), 1);
  // The work's path was queued; the clean-up finds it still used.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM pending_file_cleanup WHERE path='/m/v.mp4'"), 1);
  // The only asset left hides the files: the media rows go with the delete.
  exec(t.db(), "INSERT INTO settings VALUES('detached:c','1')");
  ASSERT_TRUE(execute(t.db(), "DELETE FROM assets WHERE id='b'").has_value());
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM media"), 0);
}

// Every write to what an asset's document is built from notes the asset; a
// write elsewhere notes nothing.
TEST(Triggers, WritesToWhatADocumentShowsNoteItsAssets) {
  SchemaDb t;
  // a and b share w1 and z has w9, so the cases can tell a write that concerns a whole work from
  // one that concerns a single asset.
  insert_asset(t.db(), {.id = "a", .collection = "c1"});
  insert_asset(t.db(), {.id = "b", .collection = "c2"});  // the same work as a
  insert_asset(t.db(), {.id = "z", .collection = "c3", .work_id = "w9"});
  struct Case {
    const char* sql;
    const char* noted;  // ids in the order noted, "" for none
  };
  // The cases run in order on one database, and each builds on what the earlier ones left. Moving
  // the media row from w1 to w9 notes the assets of the old work, a and b, and then z for the new
  // one, so the delete after it notes only z. An updated comment notes z twice, once for the old
  // work and once for the new, though they are the same. Deleted assets are noted as well, so a
  // note must outlive its asset.
  const Case cases[] = {
      {"UPDATE assets SET title='x' WHERE id='z'", "z"},
      {"INSERT INTO media VALUES('douyin','w1',0,'/m/1.mp4')", "a,b"},
      {"UPDATE media SET work_id='w9' WHERE idx=0", "a,b,z"},
      {"DELETE FROM media", "z"},
      {"INSERT INTO asset_comments(id,platform,work_id,content) VALUES('k1','douyin','w9','好')", "z"},
      {"UPDATE asset_comments SET likes=3", "z,z"},
      {"DELETE FROM asset_comments", "z"},
      {"INSERT INTO settings VALUES('detached:a','1')", "a"},
      {"UPDATE settings SET key='detached:b' WHERE key='detached:a'", "a,b"},
      {"DELETE FROM settings WHERE key='detached:b'", "b"},
      {"INSERT INTO settings VALUES('autoDelete','true')", ""},
      {"INSERT INTO jobs VALUES('j1','a','asr_cloud','k1','queued',10,0,NULL,NULL,'t','t')", ""},
      {"INSERT INTO collections(id,name,created_at,updated_at) VALUES('c9','n','t','t')", ""},
      {"DELETE FROM collections WHERE id='c2'", "b"},  // its assets go by the foreign key
      {"DELETE FROM assets WHERE id='z'", "z"},
  };
  for (const Case& c : cases) {
    // Remembers the highest seq so far, so that only notes made by this case's statement are read
    // back. IFNULL covers an empty table.
    const auto before = count(t.db(), "SELECT IFNULL(MAX(seq),0) FROM asset_changes");
    exec(t.db(), c.sql);
    // Without new rows group_concat gives NULL, which becomes the empty text that a case with no
    // notes expects. The "?" stands in for a failed query and equals none of the expected values.
    EXPECT_EQ(text(t.db(), "SELECT IFNULL(group_concat(asset_id),'') FROM "
                           "(SELECT asset_id FROM asset_changes WHERE seq>" + std::to_string(before) +
                               " ORDER BY seq)")
                  .value_or("?"),
              c.noted)
        << c.sql;
  }
}

TEST(Triggers, OnlyTheNewestNotesOfChangesAreKept) {
  SchemaDb t;
  // This insert already makes the first note, seq 1, which is why the totals below are one higher
  // than the 50010 rows added next.
  insert_asset(t.db(), {.id = "a"});
  // The recursive query makes the rows in one statement, so the trimming has to work row by row
  // inside it. They take seq 2 to 50011.
  exec(t.db(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50010) "
               "INSERT INTO asset_changes(asset_id) SELECT 'a' FROM n");
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM asset_changes"), 50000);
  // Kept are seq 12 to 50011, which is 50000 rows with a span of 49999. Count and span together
  // show that the kept range has no gaps.
  EXPECT_EQ(count(t.db(), "SELECT MAX(seq)-MIN(seq) FROM asset_changes"), 49999);
  // SQLite keeps the highest number given out in sqlite_sequence, so a trimmed seq is not used
  // again and a reader can go on from the last one it saw.
  EXPECT_EQ(count(t.db(), "SELECT seq FROM sqlite_sequence WHERE name='asset_changes'"), 50011);
}

TEST(Triggers, StartUpPutsRunningJobsBackInTheQueue) {
  SchemaDb t;
  insert_asset(t.db(), {.id = "a1"});
  // Both jobs hold a lease, but only j1 is running. The failed job shows that the reset goes by
  // status and not by the presence of a lease.
  exec(t.db(), "INSERT INTO jobs VALUES('j1','a1','asr_cloud','k1','running',10,0,'lease',NULL,'t','t'),"
               "('j2','a1','asr_cloud','k2','failed',10,0,'lease',NULL,'t','t')");
  // Closing the file, opening it again and running init is what a restart does. A job that was
  // running before it has no worker left, so it has to become available again.
  t.reopen();
  ASSERT_TRUE(t.init().has_value());
  // The lease is cleared along with the status; j2 keeps both its status and its lease.
  EXPECT_EQ(*text(t.db(), "SELECT status||' '||IFNULL(lease_until,'-') FROM jobs WHERE id='j1'"), "queued -");
  EXPECT_EQ(*text(t.db(), "SELECT status||' '||IFNULL(lease_until,'-') FROM jobs WHERE id='j2'"), "failed lease");
}

}  // namespace
}  // namespace vantrel::db
