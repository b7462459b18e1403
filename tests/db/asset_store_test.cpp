// save_asset: the merge of a repeated capture as one table of cases, the
// checks on malformed documents, the page-markup duplicates a full capture
// supersedes, and the full-text row it keeps current.
#include "db/asset_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/settings.h"
#include "support/library_db.h"

namespace vantrel::db {
namespace {

using nlohmann::json;
using testing::LibraryDb;

// Saves capture documents into throwaway libraries and reads the rows back with SQL. A document
// starts as base_doc and is changed by a JSON merge patch; saving the same work into the same
// collection again merges into the stored asset and returns its id. What a merge may overwrite
// depends on the capture layers of both sides. The later tests cover the removal of duplicates
// after an intercepted capture, and the full-text rows that save_asset, refresh_asset_fts and
// backfill_asset_fts write.
constexpr const char* L1 = "L1_PASSIVE_INTERCEPT";
// The weaker layer: after an L1 capture it may update counts and scene, but not texts, kind or
// layer.
constexpr const char* L2 = "L2_DOM_FALLBACK";

// A document that saves as it stands. Platform, collection and work are what make two captures the
// same asset in these tests, so a test that needs separate assets must vary the work or the
// collection, not just the id.
json base_doc(const std::string& id = "a1", const std::string& work = "111") {
  return {{"id", id},
          {"collectionId", "c1"},
          {"collectionName", "Collection one"},
          {"platform", "douyin"},
          {"workId", work},
          {"isPublicWork", true},
          {"contentType", "video"},
          {"sourceScene", "search"},
          {"captureLayer", L1},
          {"url", "https://www.douyin.com/video/" + work},
          {"authorName", "author"},
          {"title", "T1"},
          {"descText", "D1"},
          {"tags", {"x"}},
          {"metrics", {{"likes", 10}, {"comments", 1}, {"authorFans", 100}}},
          {"mediaCandidates", json::array()}};
}

// A JSON merge patch: null removes a member, nested objects are merged and arrays are replaced
// whole. A title of nullptr therefore tests an absent title, and a patch of metrics with likes
// alone keeps the other counts. The document is taken by value, so the caller's copy stays as it
// was.
json with(json doc, const json& patch) {
  doc.merge_patch(patch);
  return doc;
}

// The merged columns of one asset as a JSON object, for comparing.
json stored_row(const LibraryDb& lib, const std::string& id) {
  auto row = query_one(
      lib.conn(),
      "SELECT json_object('id',id,'title',title,'desc',desc_text,'layer',capture_layer,'kind',content_type,"
      "'url',url,'scene',source_scene,'likes',likes,'comments',comments_count,'fans',author_fans,"
      "'author',author_name,'tags',tags_json,'candidates',media_candidates_json,'public',is_public_work,"
      "'status',status) FROM assets WHERE id=?",
      read_json_column_row, id);
  EXPECT_TRUE(row) << (row ? "" : row.error().chain());
  // After a failed query the caller gets a null value, and its comparisons fail instead of reading
  // a missing row.
  return row ? *row : json();
}

TEST(SaveAsset, MergeMatrix) {
  // The stored link gains or keeps its xsec_token in several cases; the part before the question
  // mark is the link of base_doc.
  const std::string token_url = "https://www.douyin.com/video/111?xsec_token=abcdefgh";
  struct Case {
    const char* name;
    json first;   // patch of base_doc for the stored asset
    json second;  // patch of base_doc (id "a2") for the repeated capture
    json expect;  // expected columns after the merge
  };
  // In the second case the patch sets likes to 20 and removes comments, so the merged row has
  // likes 20 from the new capture and comments 1 from the stored one, while title, text and kind
  // stay with the intercept. An absent member and an empty text or list both mean "nothing new",
  // not "clear it".
  const std::vector<Case> cases = {
      {"same document twice only refreshes", json::object(), json::object(),
       {{"title", "T1"}, {"desc", "D1"}, {"likes", 10}, {"layer", L1}}},
      {"page markup after intercept keeps texts, layer and kind but takes counts",
       json::object(),
       {{"captureLayer", L2}, {"title", "T2"}, {"descText", "D2"}, {"contentType", "image_note"},
        {"url", "https://www.douyin.com/video/111?other=1"}, {"sourceScene", "like"},
        {"metrics", {{"likes", 20}, {"comments", nullptr}}}},
       {{"title", "T1"}, {"desc", "D1"}, {"layer", L1}, {"kind", "video"},
        {"url", "https://www.douyin.com/video/111"}, {"scene", "like"}, {"likes", 20}, {"comments", 1}}},
      {"page markup after intercept brings in a missing token",
       json::object(), {{"captureLayer", L2}, {"url", token_url}},
       {{"url", token_url}, {"layer", L1}}},
      {"page markup after intercept never replaces a stored token",
       {{"url", token_url}}, {{"captureLayer", L2}, {"url", token_url + "2"}},
       {{"url", token_url}}},
      {"intercept after page markup replaces texts, layer, kind and link",
       {{"captureLayer", L2}},
       {{"title", "T2"}, {"descText", "D2"}, {"contentType", "image_note"},
        {"url", "https://www.douyin.com/note/111"}},
       {{"title", "T2"}, {"desc", "D2"}, {"layer", L1}, {"kind", "image_note"},
        {"url", "https://www.douyin.com/note/111"}}},
      {"page markup after page markup is not weaker",
       {{"captureLayer", L2}}, {{"captureLayer", L2}, {"title", "T2"}},
       {{"title", "T2"}, {"layer", L2}}},
      {"empty texts and link keep the stored ones",
       json::object(), {{"title", ""}, {"descText", ""}, {"url", ""}},
       {{"title", "T1"}, {"desc", "D1"}, {"url", "https://www.douyin.com/video/111"}}},
      {"absent texts and link keep the stored ones",
       json::object(), {{"title", nullptr}, {"descText", nullptr}, {"url", nullptr}},
       {{"title", "T1"}, {"desc", "D1"}, {"url", "https://www.douyin.com/video/111"}}},
      {"a stored token survives an intercept without one",
       {{"url", token_url}}, {{"url", "https://www.douyin.com/video/111?b=2"}},
       {{"url", token_url}}},
      {"empty tags and candidates keep the stored lists",
       {{"mediaCandidates", {{{"index", 0}, {"url", "https://v/1"}}}}},
       {{"tags", json::array()}, {"mediaCandidates", json::array()}},
       {{"tags", "[\"x\"]"}, {"candidates", "[{\"index\":0,\"url\":\"https://v/1\"}]"}}},
      {"new tags and candidates replace the stored lists",
       json::object(), {{"tags", {"y", "z"}}, {"mediaCandidates", {{{"index", 1}}}}},
       {{"tags", "[\"y\",\"z\"]"}, {"candidates", "[{\"index\":1}]"}}},
      {"null metrics and author keep the stored values",
       json::object(), {{"metrics", {{"likes", nullptr}, {"authorFans", 7}}}, {"authorName", nullptr}},
       {{"likes", 10}, {"comments", 1}, {"fans", 7}, {"author", "author"}}},
      {"visibility and status never change on a merge",
       json::object(), {{"isPublicWork", false}, {"status", "completed"}},
       {{"public", 1}, {"status", "queued"}}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new library for each case, since the cases share ids and work and would otherwise merge
    // into one another.
    LibraryDb lib;
    auto first = save_asset(lib.conn(), with(base_doc("a1"), c.first));
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(*first, "a1");
    // The different id shows that the match goes by work and collection: a2 is not stored, and the
    // caller learns the id a1 instead.
    auto second = save_asset(lib.conn(), with(base_doc("a2"), c.second));
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(*second, "a1");  // merged into the stored asset
    EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 1);
    json row = stored_row(lib, "a1");
    // Only the columns a case names are compared, so each case lists just what it is about.
    for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(row[key], value) << key;
  }
}

TEST(SaveAsset, SameWorkInAnotherCollectionIsAnotherAsset) {
  LibraryDb lib;
  ASSERT_TRUE(save_asset(lib.conn(), base_doc("a1")));
  // The same work under c2 is not merged, so the document keeps the id it came with.
  auto other = save_asset(lib.conn(), with(base_doc("a2"), {{"collectionId", "c2"}}));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "a2");
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 2);
}

TEST(SaveAsset, MergeMovesUpdatedAtOnly) {
  LibraryDb lib;
  ASSERT_TRUE(save_asset(lib.conn(), base_doc()));
  auto before = lib.text("SELECT created_at||'|'||updated_at FROM assets");
  // Sets an old time by hand; two saves in quick succession might otherwise be hard to tell apart.
  lib.exec("UPDATE assets SET updated_at='2000-01-01T00:00:00+00:00'");
  ASSERT_TRUE(save_asset(lib.conn(), base_doc()));
  auto created = lib.text("SELECT created_at FROM assets");
  auto updated = lib.text("SELECT updated_at FROM assets");
  // The text before the bar is created_at as it was before the second save.
  EXPECT_EQ(before->substr(0, before->find('|')), *created);
  EXPECT_NE(*updated, "2000-01-01T00:00:00+00:00");
}

TEST(SaveAsset, CollectionIsCreatedOnceAndNeverRenamed) {
  LibraryDb lib;
  // The patch removes collectionName, so the collection takes its id as its name. The second save
  // brings a name for the same collection, and the first one stays.
  ASSERT_TRUE(save_asset(lib.conn(), with(base_doc("a1", "1"), {{"collectionName", nullptr}})));
  EXPECT_EQ(lib.text("SELECT name FROM collections WHERE id='c1'"), "c1");
  EXPECT_EQ(lib.text("SELECT platform FROM collections WHERE id='c1'"), "douyin");
  ASSERT_TRUE(save_asset(lib.conn(), with(base_doc("a2", "2"), {{"collectionName", "Renamed"}})));
  EXPECT_EQ(lib.text("SELECT name FROM collections WHERE id='c1'"), "c1");
}

TEST(SaveAsset, MalformedDocumentsAreRefusedAndBreakNoLaterRead) {
  struct Case {
    json doc;
    const char* message;
  };
  // The expected message names the member at fault. The first row wraps a good document in an
  // array, which is refused like an object without collectionId. For tags, both a string and an
  // object are refused, since a list is needed.
  const std::vector<Case> cases = {
      {json::array({base_doc()}), "Missing collectionId"},
      {with(base_doc(), {{"collectionId", 5}}), "Missing collectionId"},
      {with(base_doc(), {{"platform", nullptr}}), "Missing platform"},
      // Without a text id the row would get a NULL key: neither found nor deleted.
      {[] { json d = base_doc(); d.erase("id"); return d; }(), "Missing id"},
      {with(base_doc(), {{"id", nullptr}}), "Missing id"},
      {with(base_doc(), {{"id", 42}}), "Missing id"},
      {with(base_doc(), {{"tags", "x,y"}}), "tags"},
      {with(base_doc(), {{"tags", {{"a", 1}}}}), "tags"},
      {with(base_doc(), {{"mediaCandidates", "[]"}}), "mediaCandidates"},
      {with(base_doc(), {{"mediaCandidates", 3}}), "mediaCandidates"},
  };
  LibraryDb lib;
  for (const Case& c : cases) {
    auto r = save_asset(lib.conn(), c.doc);
    ASSERT_FALSE(r) << c.doc.dump();
    EXPECT_EQ(r.error().message(), c.message);
  }
  // All refused documents went to the same library, so this covers every row of the table.
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 0);

  // A required column missing is the database's constraint error.
  json no_visibility = base_doc();
  no_visibility.erase("isPublicWork");
  auto r = save_asset(lib.conn(), no_visibility);
  ASSERT_FALSE(r);
  // Only a part of the message is compared, because the rest of the constraint text comes from
  // SQLite.
  EXPECT_NE(r.error().message().find("NOT NULL"), std::string::npos) << r.error().message();

  // Odd but storable member types still leave every document readable.
  ASSERT_TRUE(save_asset(lib.conn(), with(base_doc("odd"), {{"title", {{"nested", true}}},
                                                             {"metrics", {{"likes", "many"}}},
                                                             {"tags", {1, nullptr, {{"k", "v"}}}},
                                                             {"durationMs", 1.5}})));
  // Reads through asset_documents, where a stored value that breaks the assembled JSON would make
  // the query fail.
  auto docs = query_json_list(lib.conn(), "SELECT doc FROM asset_documents");
  ASSERT_TRUE(docs) << docs.error().chain();
  ASSERT_EQ(docs->size(), 1u);
  EXPECT_EQ((*docs)[0]["tags"], json({1, nullptr, {{"k", "v"}}}));
}

TEST(SaveAsset, PageMarkupOfAPictureWorkBecomesAnImageNote) {
  LibraryDb lib;
  // A stored .jpg for this platform and work, put there before the save, is what shows that the
  // work is a picture.
  lib.exec("INSERT INTO media VALUES('douyin','111',0,'/x/0f8fad5b-d9cb-469f-a165-70867728950e.jpg')");
  auto id = save_asset(lib.conn(), with(base_doc(), {{"captureLayer", L2}}));
  ASSERT_TRUE(id);
  json row = stored_row(lib, *id);
  EXPECT_EQ(row["kind"], "image_note");
  // The link changes along with the kind, from /video/111 to /note/111.
  EXPECT_EQ(row["url"], "https://www.douyin.com/note/111");

  // An intercepted capture trusts its own kind.
  auto l1 = save_asset(lib.conn(), with(base_doc("b1", "111"), {{"collectionId", "c9"}}));
  ASSERT_TRUE(l1);
  EXPECT_EQ(stored_row(lib, *l1)["kind"], "video");
}

// An intercepted capture with candidates removes page-markup duplicates of the
// work that carry nothing the user made, and clears its own detached marker
// only for the scene "single".
TEST(SaveAsset, InterceptWithCandidatesSupersedesBareDuplicates) {
  // Both scenes remove the bare duplicate; they differ only in what happens to the keeper's own
  // marker.
  for (const char* scene : {"single", "search"}) {
    SCOPED_TRACE(scene);
    LibraryDb lib;
    // ASSERT macros return from the enclosing function without a value, so the lambda must return
    // void. A failure in it leaves the lambda, not the test.
    auto dup = [&](const std::string& id, const std::string& collection) {
      auto r = save_asset(lib.conn(), with(base_doc(id), {{"collectionId", collection}, {"captureLayer", L2}}));
      ASSERT_TRUE(r) << r.error().chain();
    };
    // Each duplicate sits in a collection of its own, since in a shared one the captures would
    // merge. Only bare is left without extras; the statements below give each of the others one
    // thing that must save it.
    dup("bare", "c2");
    dup("with-version", "c3");
    dup("with-ocr", "c4");
    dup("with-analysis", "c5");
    dup("with-done-job", "c6");
    dup("with-candidates", "c7");
    lib.exec("UPDATE assets SET media_candidates_json='[{\"index\":0}]' WHERE id='with-candidates'");
    lib.exec("INSERT INTO transcript_versions VALUES('v1','with-version',1,NULL,'machine_raw','e','text','t')");
    lib.exec("INSERT INTO asset_ocr_blocks VALUES('o1','with-ocr',0,NULL,'','text','t')");
    lib.exec("INSERT INTO asset_analyses VALUES('n1','with-analysis','breakdown','x','t')");
    // The job is already completed, so even finished work counts as a reason to keep the
    // duplicate.
    lib.exec("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
             "VALUES('j1','with-done-job','asr_cloud','k1','completed','t','t')");
    // A marker for the asset that is about to go; it has to disappear together with it.
    ASSERT_TRUE(put_setting(lib.conn(), "detached:bare", "1"));
    // Saved first without candidates, so that the next capture is a merge. Its marker is set after
    // this save and before the one under test.
    ASSERT_TRUE(save_asset(lib.conn(), base_doc("keeper")));
    ASSERT_TRUE(put_setting(lib.conn(), "detached:keeper", "1"));

    // Same collection and work as keeper, so the id "ignored" is not used; the non-empty candidate
    // list is what starts the removal of duplicates.
    auto kept = save_asset(lib.conn(), with(base_doc("ignored"), {{"sourceScene", scene},
                                                                  {"mediaCandidates", {{{"index", 0}}}}}));
    ASSERT_TRUE(kept) << kept.error().chain();
    EXPECT_EQ(*kept, "keeper");
    EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE id='bare'"), 0);
    EXPECT_EQ(lib.count("SELECT count(*) FROM settings WHERE key='detached:bare'"), 0);
    EXPECT_EQ(lib.count("SELECT count(*) FROM assets WHERE id IN ('with-version','with-ocr','with-analysis',"
                        "'with-done-job','with-candidates')"),
              5);
    // With "single" the merge clears the marker, giving 0; with "search" it stays, giving 1.
    EXPECT_EQ(lib.count("SELECT count(*) FROM settings WHERE key='detached:keeper'"),
              std::string(scene) == "single" ? 0 : 1);
  }
}

TEST(SaveAsset, BusySupersededDuplicateFailsTheSave) {
  LibraryDb lib;
  ASSERT_TRUE(save_asset(lib.conn(), with(base_doc("dup"), {{"collectionId", "c2"}, {"captureLayer", L2}})));
  // The status marks the duplicate as being worked on. It can then not be removed, and that
  // refusal becomes the result of the whole save.
  lib.exec("UPDATE assets SET status='fetching' WHERE id='dup'");
  auto r = save_asset(lib.conn(), with(base_doc(), {{"mediaCandidates", {{{"index", 0}}}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "该素材仍在处理中，请等待当前任务结束");
}

TEST(SaveAsset, CandidatesWithoutTextWorkIdFailAfterTheWrite) {
  LibraryDb lib;
  // The patch changes workId alone, so the link still names work 111. The number is not accepted
  // as a work id, and none is taken from the link.
  auto r = save_asset(lib.conn(), with(base_doc(), {{"workId", 42}, {"mediaCandidates", {{{"index", 0}}}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Missing workId");
}

// The full-text row: one per asset, rewritten by every save and refresh, with
// the joined columns never NULL so that a short pattern can be matched against
// the concatenated columns.
TEST(AssetFts, RowFollowsTheAssetAndItsTexts) {
  LibraryDb lib;
  ASSERT_TRUE(save_asset(lib.conn(), with(base_doc(), {{"title", "春天的风景"}, {"descText", ""}})));
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts WHERE asset_id='a1'"), 1);
  // In SQL, joining NULL to a text gives NULL, so one NULL column would hide the whole row from
  // the LIKE search further down.
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts WHERE transcript_text IS NULL OR ocr_text IS NULL"), 0);

  // These rows are inserted directly and not through a save, so the full-text row stays stale
  // until the refresh; the zero count below shows that.
  lib.exec("INSERT INTO transcript_versions VALUES('v1','a1',1,NULL,'machine_raw','e','第一版文字','t')");
  lib.exec("INSERT INTO transcript_versions VALUES('v2','a1',2,'v1','manual_edit','e','第二版文字','t')");
  lib.exec("INSERT INTO asset_ocr_blocks VALUES('o1','a1',0,NULL,'','画面字幕','t')");
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts WHERE assets_fts MATCH '\"第二版\"'"), 0);
  ASSERT_TRUE(refresh_asset_fts(lib.conn(), "a1"));
  // The refresh replaces the row; a second one would make the asset turn up twice in a search.
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts"), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts WHERE assets_fts MATCH '\"第二版\"'"), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts WHERE assets_fts MATCH '\"画面字\"'"), 1);
  // The texts of both versions are joined with a comma, and either order is accepted.
  auto joined = lib.text("SELECT transcript_text FROM assets_fts");
  EXPECT_TRUE(joined == "第一版文字,第二版文字" || joined == "第二版文字,第一版文字") << *joined;

  // Two characters: the concatenation of the columns finds the title and the
  // OCR text, including across the boundary of two columns.
  for (const char* pattern : {"%风景%", "%字幕%", "%景第%"}) {
    EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts "
                        "WHERE title||desc_text||transcript_text||ocr_text LIKE ?",
                        pattern),
              1)
        << pattern;
  }

  // An id without an asset is no error, and no row is written for it.
  EXPECT_TRUE(refresh_asset_fts(lib.conn(), "no-such-asset"));
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts WHERE asset_id='no-such-asset'"), 0);
  // Deleting the asset takes its full-text row along, with no refresh in between.
  lib.exec("DELETE FROM assets WHERE id='a1'");
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts"), 0);
}

// Rows are stored under their asset's rowid so a refresh finds them without
// reading the table. Rows stored under other rowids (a file whose rowids were
// renumbered) are still found and replaced, and a row of another asset that
// holds the rowid is left alone.
TEST(AssetFts, RowsAreKeyedByTheAssetRowidWithoutDisplacingStrayRows) {
  LibraryDb lib;
  ASSERT_TRUE(save_asset(lib.conn(), base_doc("a1", "1")));
  ASSERT_TRUE(save_asset(lib.conn(), base_doc("a2", "2")));
  // Counts the rows that sit on the rowid of the very asset they name; with two assets, 2 means
  // that both are in place.
  const char* keyed = "SELECT count(*) FROM assets_fts f JOIN assets a ON a.rowid=f.rowid AND a.id=f.asset_id";
  EXPECT_EQ(lib.count(keyed), 2);

  // a1's row away from its rowid, a2's row on a1's rowid.
  lib.exec("DELETE FROM assets_fts");
  lib.exec("INSERT INTO assets_fts(rowid,asset_id,title,desc_text,transcript_text,ocr_text) VALUES(900,'a1','old','','','')");
  lib.exec("INSERT INTO assets_fts(rowid,asset_id,title,desc_text,transcript_text,ocr_text) "
           "VALUES((SELECT rowid FROM assets WHERE id='a1'),'a2','T1','D1','','')");
  // a1 has to lose its old row on 900, yet its own rowid is held by the row of a2. Overwriting
  // that slot would cost a2 its entry, which the counts below would show.
  ASSERT_TRUE(save_asset(lib.conn(), with(base_doc("a1", "1"), {{"title", "fresh"}})));
  ASSERT_TRUE(refresh_asset_fts(lib.conn(), "a2"));
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts WHERE asset_id='a1'"), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts WHERE asset_id='a2'"), 1);
  EXPECT_EQ(lib.text("SELECT title FROM assets_fts WHERE asset_id='a1'"), "fresh");
  // Once their slots are free again, later refreshes key the rows.
  for (const char* id : {"a1", "a2", "a1", "a2"}) ASSERT_TRUE(refresh_asset_fts(lib.conn(), id));
  EXPECT_EQ(lib.count(keyed), 2);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts"), 2);
}

TEST(AssetFts, BackfillGivesEveryAssetExactlyOneRow) {
  LibraryDb lib;
  // Distinct ids and works within one collection, so the five saves give five assets.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(save_asset(lib.conn(), base_doc("a" + std::to_string(i), std::to_string(i))));
  }
  // Removes two of the five rows, so the backfill must write exactly 2 and leave the other three
  // alone.
  lib.exec("DELETE FROM assets_fts WHERE asset_id IN ('a1','a3')");
  auto written = backfill_asset_fts(lib.conn());
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(*written, 2);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts"), 5);
  EXPECT_EQ(lib.count("SELECT count(DISTINCT asset_id) FROM assets_fts"), 5);
  // A second run finds nothing to do, so the backfill can be repeated without adding rows.
  EXPECT_EQ(backfill_asset_fts(lib.conn()), 0);

  // Rows and their search keys gone together (as in a library from before
  // the full-text table): the keys no longer vouch for a1 and a3.
  lib.exec("DELETE FROM assets_fts WHERE asset_id IN ('a1','a3')");
  // The keys hold the asset id inside double quotes, so the quotes are part of the text to match.
  lib.exec("DELETE FROM assets_fts_keys WHERE quoted_id IN ('\"a1\"','\"a3\"')");
  written = backfill_asset_fts(lib.conn());
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(*written, 2);
  EXPECT_EQ(lib.count("SELECT count(DISTINCT asset_id) FROM assets_fts"), 5);
  // The backfill restores the keys as well as the rows, one for each asset, and the run after it
  // again writes nothing.
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts_keys"), 5);
  EXPECT_EQ(backfill_asset_fts(lib.conn()), 0);
}

}  // namespace
}  // namespace vantrel::db
