// init_database on real files: first start, the asset_analyses migration of
// an old file, and the start-up tidying it calls.
#include "db/migrate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/asset_store.h"
#include "db/schema.h"
#include "db/settings.h"
#include "schema_fixture.h"

namespace vantrel::db {
namespace {

using testing::AssetRow;
using testing::count;
using testing::exec;
using testing::insert_asset;
using testing::SchemaDb;
using testing::text;

// The CHECK allows three kinds and lacks 'chapters'. That quoted word in the table's SQL is what
// tells a current table from an old one.
constexpr const char* OLD_ANALYSES =
    "CREATE TABLE asset_analyses(id TEXT PRIMARY KEY, asset_id TEXT NOT NULL REFERENCES assets(id) ON DELETE CASCADE,"
    " kind TEXT NOT NULL CHECK(kind IN ('breakdown','rewrite','comment_cluster')), content TEXT NOT NULL,"
    " created_at TEXT NOT NULL)";

TEST(InitDatabase, FirstStartCreatesEverythingAndTheDefaultCache) {
  // Without an argument the fixture has already run init_database. SchemaDb t(false) leaves that
  // to the test, which can then build an older library first.
  SchemaDb t;
  EXPECT_TRUE(std::filesystem::is_directory(t.media_dir()));
  // The stored path is the resolved one, so the expected value has to be resolved too; a temporary
  // folder may be reached through a link.
  const std::string media = std::filesystem::canonical(t.media_dir()).string();
  EXPECT_EQ(*text(t.db(), "SELECT value FROM settings WHERE key='cache'"), media);
  // group_concat joins all rows, so equality also shows that there is exactly one root.
  EXPECT_EQ(*text(t.db(), "SELECT group_concat(path) FROM cache_roots"), media);
  EXPECT_NE(read_analyses_table_sql(t.db())->value_or("").find("'chapters'"), std::string::npos);
  // Counting in a missing table would be an SQL error, so each zero also shows that the table
  // exists.
  for (const char* table : {"assets", "assets_fts", "media_placeholders", "pending_file_cleanup"}) {
    EXPECT_EQ(count(t.db(), std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
}

TEST(InitDatabase, PresentCacheSettingIsLeftAloneEvenWhenItsFolderIsGone) {
  SchemaDb t;
  const auto elsewhere = t.dir().path() / "elsewhere";
  // Written straight to the settings, so the folder it names is never created.
  ASSERT_TRUE(put_setting(t.db(), "cache", elsewhere.string()).has_value());
  std::filesystem::remove_all(t.media_dir());
  ASSERT_TRUE(t.init().has_value());
  // The default folder is set up only when the setting is absent. Creating either folder here
  // would hide from the user that the chosen one is gone.
  EXPECT_FALSE(std::filesystem::exists(t.media_dir()));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  EXPECT_EQ(*text(t.db(), "SELECT value FROM settings WHERE key='cache'"), elsewhere.string());
}

TEST(InitDatabase, OldAnalysesTableIsRebuiltOnceWithEveryRow) {
  SchemaDb t(false);
  // Only the first batch of the schema is run, and the old analyses table is then added by hand.
  // Together they stand for a library from before 'chapters'.
  ASSERT_TRUE(execute_script(t.db(), schema_batch_one()).has_value());
  exec(t.db(), OLD_ANALYSES);
  // The analyses refer to this asset through a foreign key, so it has to exist first.
  insert_asset(t.db(), {.id = "a1"});
  exec(t.db(), "INSERT INTO asset_analyses VALUES('n1','a1','breakdown','one','t1'),('n2','a1','rewrite','two','t2'),"
               "('n3','a1','comment_cluster','three','t3')");
  // Shows that the starting point really is the old table. The same row is accepted after the
  // migration.
  EXPECT_FALSE(execute(t.db(), "INSERT INTO asset_analyses VALUES('n4','a1','chapters','x','t')").has_value());

  auto r = t.init();
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  // The inner ORDER BY gives the joined text a fixed order, and the comparison covers the id,
  // kind, content and time of each row.
  EXPECT_EQ(*text(t.db(), "SELECT group_concat(id||kind||content||created_at, ' ') FROM "
                          "(SELECT * FROM asset_analyses ORDER BY id)"),
            "n1breakdownonet1 n2rewritetwot2 n3comment_clusterthreet3");
  EXPECT_TRUE(execute(t.db(), "INSERT INTO asset_analyses VALUES('n4','a1','chapters','x','t')").has_value());
  // The rebuilt table keeps its constraints.
  EXPECT_FALSE(execute(t.db(), "INSERT INTO asset_analyses VALUES('n5','a1','summary','x','t')").has_value());
  // The kind is allowed but the asset does not exist, so here it is the foreign key that refuses
  // the row.
  EXPECT_FALSE(execute(t.db(), "INSERT INTO asset_analyses VALUES('n5','nope','rewrite','x','t')").has_value());
  // The table used during the rebuild must not stay behind under its working name.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM sqlite_master WHERE name='asset_analyses_v2'"), 0);

  // The next start finds 'chapters' and leaves the table as it is.
  const auto sql = read_analyses_table_sql(t.db());
  ASSERT_TRUE(t.init().has_value());
  // An equal SQL text shows that the table was not replaced by a different definition.
  EXPECT_EQ(*read_analyses_table_sql(t.db()), *sql);
  // The three migrated rows and the 'chapters' row added above.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM asset_analyses"), 4);
  // Deleting the asset still takes its analyses along.
  ASSERT_TRUE(execute(t.db(), "DELETE FROM assets WHERE id='a1'").has_value());
  // The old table had ON DELETE CASCADE, and the rebuilt one must not lose it.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM asset_analyses"), 0);
}

TEST(InitDatabase, FailedMigrationLeavesTheOldTableIntact) {
  SchemaDb t(false);
  ASSERT_TRUE(execute_script(t.db(), schema_batch_one()).has_value());
  // A hand-made table without the CHECK holds a kind the current one refuses.
  exec(t.db(), "CREATE TABLE asset_analyses(id TEXT PRIMARY KEY, asset_id TEXT NOT NULL, kind TEXT NOT NULL,"
               " content TEXT NOT NULL, created_at TEXT NOT NULL)");
  insert_asset(t.db(), {.id = "a1"});
  // The first row fits the current CHECK and the second does not. The copy therefore has to fail
  // as a whole, even though part of it would be accepted.
  exec(t.db(), "INSERT INTO asset_analyses VALUES('n1','a1','rewrite','x','t'),('n2','a1','summary','y','t')");
  const auto before = read_analyses_table_sql(t.db());
  EXPECT_FALSE(t.init().has_value());
  // Nonzero means that no transaction is open, so the failed migration was rolled back and the
  // connection can be used again.
  EXPECT_NE(sqlite3_get_autocommit(t.db()), 0);
  EXPECT_EQ(*read_analyses_table_sql(t.db()), *before);
  // Both rows are still in the old table, including the one that could have been copied.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM asset_analyses"), 2);
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM sqlite_master WHERE name='asset_analyses_v2'"), 0);
}

TEST(InitDatabase, OrphanedWorksGetOnePlaceholderEach) {
  SchemaDb t;
  // Three works without an asset: one with a video, one with two pictures and one from another
  // platform.
  exec(t.db(), "INSERT INTO media VALUES('douyin','111',0,'/m/a.mp4'),('douyin','222',0,'/m/b.jpg'),"
               "('douyin','222',1,'/m/c.jpg'),('wechat_channels','333',0,'/m/d.mp4')");
  // Runs the second start on a fresh connection, as after a restart of the program.
  t.reopen();
  ASSERT_TRUE(t.init().has_value());
  // The two pictures of work 222 give one placeholder, not two, and its type is image_note where
  // the mp4 gives video. Work 333 from wechat_channels gets none.
  EXPECT_EQ(*text(t.db(), "SELECT group_concat(work_id||' '||collection_id||' '||content_type||' '||title, '|') FROM "
                          "(SELECT * FROM assets ORDER BY work_id)"),
            "111 douyin-single video 抖音作品 111|222 douyin-single image_note 抖音作品 222");
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM media_placeholders"), 2);
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM assets_fts"), 2);
  // The placeholders now count as the assets of their works, so another start adds nothing.
  ASSERT_TRUE(t.init().has_value());
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM assets"), 2);
}

TEST(InitDatabase, AssetsWithoutAFullTextRowBecomeSearchable) {
  SchemaDb t;
  insert_asset(t.db(), {.id = "a1"});
  insert_asset(t.db(), {.id = "a2", .collection = "c2", .work_id = "w2"});
  // The words to search for come from different places: a title for a1 and a transcript for a2.
  exec(t.db(), "UPDATE assets SET title='春天的小红花' WHERE id='a1';"
               "INSERT INTO transcript_versions VALUES('v1','a2',1,NULL,'machine_raw','e','秋天的落叶','t');");
  // Only a2 gets its full-text row here, which leaves a1 as the one that the start has to repair.
  ASSERT_TRUE(refresh_asset_fts(t.db(), "a2").has_value());
  ASSERT_TRUE(t.init().has_value());
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM assets_fts"), 2);
  EXPECT_EQ(*text(t.db(), "SELECT asset_id FROM assets_fts WHERE assets_fts MATCH '\"小红花\"'"), "a1");
  // An asset that already had a row must not get a second one, or a search would find it twice.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM assets_fts WHERE asset_id='a2'"), 1);
}

TEST(InitDatabase, StartUpPurgesTheCleanupQueue) {
  SchemaDb t;
  // Outside every cache root: dropped from the queue, the file left alone.
  const auto outside = t.dir().path() / "outside.mp4";
  vantrel::testing::write_file(outside, "x");
  ASSERT_TRUE(execute(t.db(), "INSERT INTO pending_file_cleanup VALUES(?)", outside.string()).has_value());
  ASSERT_TRUE(t.init().has_value());
  // The entry is dropped although its file is kept, so it does not come up again at each start.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM pending_file_cleanup"), 0);
  EXPECT_TRUE(std::filesystem::exists(outside));
}

// A library made before the notes of changed assets gets them on its next
// start, and its writes are noted from then on.
TEST(InitDatabase, OlderLibraryGetsTheNotesOfChangedAssets) {
  SchemaDb t;
  insert_asset(t.db(), {.id = "a1"});
  // Takes the library back to the state before the notes existed; the triggers are dropped one by
  // one below.
  exec(t.db(), "DROP TABLE asset_changes");
  for (const char* trigger : {"prune_asset_changes", "note_asset_insert", "note_asset_update", "note_asset_delete",
                              "note_media_insert", "note_media_update", "note_media_delete",
                              "note_asset_comments_insert", "note_asset_comments_update",
                              "note_asset_comments_delete", "note_detached_insert", "note_detached_update",
                              "note_detached_delete"}) {
    // IF EXISTS is needed because dropping a table also drops the triggers attached to it, so a
    // name in the list may be gone already.
    exec(t.db(), std::string("DROP TRIGGER IF EXISTS ") + trigger);
  }
  // In LIKE a bare underscore matches any character, so it is escaped to find only names that
  // begin with "note_".
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'note\\_%' ESCAPE '\\'"), 0);
  // A change made while nothing takes notes. It must not show up in the table created later.
  exec(t.db(), "UPDATE assets SET title='before' WHERE id='a1'");
  t.reopen();
  ASSERT_TRUE(t.init().has_value());
  // Inserts, updates and deletes for four sources, namely assets, media, comments and the detached
  // setting, make 4 x 3 = 12. The prune trigger has another prefix and is not counted.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'note\\_%' ESCAPE '\\'"),
            12);
  // The new table starts empty: neither the existing asset nor the earlier change is noted
  // afterwards.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM asset_changes"), 0);
  exec(t.db(), "UPDATE assets SET title='after' WHERE id='a1'");
  // One id in the joined text means that this update was noted exactly once.
  EXPECT_EQ(*text(t.db(), "SELECT group_concat(asset_id) FROM asset_changes"), "a1");
}

}  // namespace
}  // namespace vantrel::db
