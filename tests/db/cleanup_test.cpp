// The purge of queued media files and asset deletion, on real files in a
// registered cache folder.
#include "db/cleanup.h"

#include <gtest/gtest.h>

#include <string>

#include "db/asset_store.h"
#include "db/settings.h"
#include "support/library_db.h"

namespace vantrel::db {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::LibraryDb;
using testing::write_file;

// Builds the document of one asset that save_asset accepts. The platform is fixed, so two
// documents with the same work id share the media rows stored under 'douyin' and that id, whatever
// their collections are.
json doc(const std::string& id, const std::string& collection, const std::string& work) {
  return {{"id", id},
          {"collectionId", collection},
          {"platform", "douyin"},
          {"workId", work},
          {"isPublicWork", true},
          {"contentType", "video"},
          {"sourceScene", "search"},
          {"captureLayer", "L1_PASSIVE_INTERCEPT"}};
}

// Creates a real file directly in the registered cache folder. The uuid has to be in lower case
// with hyphens, or the file would not count as managed. No table names the file until a test
// inserts a row for it.
fs::path managed(const LibraryDb& lib, const std::string& uuid, const std::string& ext = "mp4") {
  fs::path p = lib.cache() / (uuid + "." + ext);
  write_file(p, "bytes of " + uuid);
  return p;
}

// Entries still waiting in the queue. Zero after a purge means that each entry was settled, not
// that each file was deleted.
std::int64_t queued(const LibraryDb& lib) { return lib.count("SELECT count(*) FROM pending_file_cleanup"); }

TEST(DeleteAsset, SharedWorkFilesStayUntilTheLastAssetGoes) {
  LibraryDb lib;
  ASSERT_TRUE(save_asset(lib.conn(), doc("a", "c1", "900")));
  ASSERT_TRUE(save_asset(lib.conn(), doc("b", "c2", "900")));
  // The media row below belongs to the work and so serves both assets, while the cover row belongs
  // to asset a alone. The two files must therefore go at different times.
  const fs::path video = managed(lib, "11111111-1111-4111-8111-111111111111");
  const fs::path cover = managed(lib, "22222222-2222-4222-8222-222222222222", "jpg");
  lib.exec("INSERT INTO media VALUES('douyin','900',0,?)", video.string());
  lib.exec("INSERT INTO cached_covers VALUES('a',?)", cover.string());
  // A settings row is tied to the asset only by its key, so the deletion has to remove it as well.
  ASSERT_TRUE(put_setting(lib.conn(), "detached:a", "1"));

  ASSERT_TRUE(delete_asset(lib.conn(), "a"));
  EXPECT_TRUE(fs::exists(video));   // still used through asset b
  EXPECT_FALSE(fs::exists(cover));  // the cover went with its asset
  // No test line calls the purge here: the missing cover and the empty queue show that
  // delete_asset runs it itself.
  EXPECT_EQ(queued(lib), 0);
  EXPECT_EQ(lib.count("SELECT count(*) FROM media"), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM settings WHERE key='detached:a'"), 0);

  // Asset b was the last one with work 900, so now the media row and the video file go too.
  ASSERT_TRUE(delete_asset(lib.conn(), "b"));
  EXPECT_FALSE(fs::exists(video));
  EXPECT_EQ(lib.count("SELECT count(*) FROM media"), 0);
  EXPECT_EQ(queued(lib), 0);
}

TEST(DeleteAsset, BusyAssetIsRefusedAndUnknownIdIsNoError) {
  LibraryDb lib;
  ASSERT_TRUE(save_asset(lib.conn(), doc("a", "c1", "900")));
  // The status 'running' is what makes the asset busy; the failed jobs in a later test do not
  // block a deletion.
  lib.exec("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
           "VALUES('j','a','asr_cloud','k','running','t','t')");
  ASSERT_TRUE(put_setting(lib.conn(), "detached:a", "1"));
  auto r = delete_asset(lib.conn(), "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "该素材仍在处理中，请等待当前任务结束");
  // A refusal must change nothing, so both the asset and its settings row have to be there still.
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 1);
  EXPECT_EQ(lib.count("SELECT count(*) FROM settings WHERE key='detached:a'"), 1);
  // SQLite reports 1 when no transaction is open. One left open here would make later purges on
  // this connection fail, since they are refused inside a transaction.
  EXPECT_EQ(sqlite3_get_autocommit(lib.conn()), 1);  // rolled back, nothing left open

  // An unknown id deletes nothing but still runs the purge.
  const fs::path stale = managed(lib, "33333333-3333-4333-8333-333333333333");
  // No other table names this file, so the purge is free to delete it.
  lib.exec("INSERT INTO pending_file_cleanup VALUES(?)", stale.string());
  ASSERT_TRUE(delete_asset(lib.conn(), "no-such-asset"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(queued(lib), 0);
}

TEST(PurgePendingFiles, DeletesOnlyUnusedManagedFiles) {
  LibraryDb lib;
  ASSERT_TRUE(save_asset(lib.conn(), doc("a", "c1", "900")));
  const fs::path used = managed(lib, "44444444-4444-4444-8444-444444444444");
  lib.exec("INSERT INTO media VALUES('douyin','900',0,?)", used.string());
  const fs::path unused = managed(lib, "55555555-5555-4555-8555-555555555555");
  // This file has a valid managed name and only its folder rules it out. The next one is the
  // reverse: it lies in the cache, but its name is not a managed one.
  const fs::path outside = lib.root() / "elsewhere" / "66666666-6666-4666-8666-666666666666.mp4";
  write_file(outside, "not in the cache");
  const fs::path not_managed = lib.cache() / "notes.txt";
  write_file(not_managed, "user file");
  // A file that a row names in another letter case counts as used.
  const fs::path spelt = managed(lib, "abcdef12-3456-4789-8abc-def123456789");
  std::string upper = spelt.string();
  // The last 40 characters are the file name, 36 for the UUID and 4 for ".mp4", so the folder part
  // keeps its spelling.
  for (std::size_t i = upper.size() - 40; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  lib.exec("INSERT INTO media VALUES('douyin','900',1,?)", upper);

  // The last path names a file that was never created. Its entry has to be dropped like the others
  // and must not fail the purge.
  for (const std::string& p : {used.string(), spelt.string(), unused.string(), outside.string(), not_managed.string(),
                               (lib.cache() / "77777777-7777-4777-8777-777777777777.mp4").string()}) {
    lib.exec("INSERT INTO pending_file_cleanup VALUES(?)", p);
  }
  ASSERT_TRUE(purge_pending_files(lib.conn()));
  // All six entries leave the queue although just one file, the unused one, is deleted. A file
  // that is kept is not queued for another try.
  EXPECT_EQ(queued(lib), 0);
  EXPECT_TRUE(fs::exists(used));
  EXPECT_TRUE(fs::exists(spelt));
  EXPECT_FALSE(fs::exists(unused));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(not_managed));
}

// One damaged checkpoint (its text is not JSON) must not stop every purge,
// nor the deletion of its asset, nor the reading of the jobs; the frames of
// sound checkpoints still count as used.
TEST(PurgePendingFiles, ADamagedCheckpointBreaksNothing) {
  LibraryDb lib;
  ASSERT_TRUE(save_asset(lib.conn(), doc("a", "c1", "901")));
  const fs::path frame = managed(lib, "88888888-8888-4888-8888-888888888888", "jpg");
  const fs::path unused = managed(lib, "99999999-9999-4999-8999-999999999999");
  // Both jobs have ended, so they do not make the asset busy when it is deleted further down.
  lib.exec("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
           "VALUES('j1','a','ocr_cloud','k1','failed','t','t'),('j2','a','asr_cloud','k2','failed','t','t')");
  // The text for j1 breaks off inside a string and cannot be parsed. The one for j2 is valid and
  // lists the frame file, which is the only thing that keeps that file in use.
  lib.exec("INSERT INTO checkpoints VALUES('j1','{\"frames\":[\"cut off'),('j2',?)",
           json{{"frames", {frame.string()}}}.dump());
  lib.exec("INSERT INTO pending_file_cleanup VALUES(?),(?)", frame.string(), unused.string());

  auto purged = purge_pending_files(lib.conn());
  ASSERT_TRUE(purged) << purged.error().chain();
  EXPECT_TRUE(fs::exists(frame));
  EXPECT_FALSE(fs::exists(unused));
  // The damaged text reads as an empty object, so the job itself can still be read.
  EXPECT_EQ(lib.text("SELECT doc->>'checkpoint' FROM job_docs WHERE id='j1'"), "{}");

  auto deleted = delete_asset(lib.conn(), "a");
  ASSERT_TRUE(deleted) << deleted.error().chain();
  // The checkpoints go with the asset. After that nothing names the frame, and its file is deleted
  // as well.
  EXPECT_FALSE(fs::exists(frame));
  EXPECT_EQ(lib.count("SELECT count(*) FROM checkpoints"), 0);
}

TEST(PurgePendingFiles, RefusedInsideAnOpenTransaction) {
  LibraryDb lib;
  const fs::path unused = managed(lib, "55555555-5555-4555-8555-555555555555");
  lib.exec("INSERT INTO pending_file_cleanup VALUES(?)", unused.string());
  // A ROLLBACK cannot bring back a deleted file, so the purge has to refuse while a transaction is
  // open.
  lib.exec("BEGIN");
  auto r = purge_pending_files(lib.conn());
  EXPECT_FALSE(r);
  lib.exec("ROLLBACK");
  // The file is still there, so the refusal came before anything was deleted.
  EXPECT_TRUE(fs::exists(unused));
}

}  // namespace
}  // namespace vantrel::db
