// removeOriginal through the dispatcher: the statements run in its
// transaction and the queued files are deleted only after the commit.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/uuid.h"
#include "db/schema.h"
#include "main/dispatch_fixture.h"
#include "media/remove_original.h"

namespace vantrel::media {
namespace {

namespace fs = std::filesystem;

class RemoveOriginalTest : public testing::DispatchTest {
 protected:
  // Creates a real file in the cache, so that the tests can see on disk whether it was deleted.
  // The uuid name keeps the files of one test apart.
  fs::path managed(const std::string& ext) {
    const fs::path p = cache() / (base::new_uuid_text() + "." + ext);
    testing::write_file(p, "bytes");
    return p;
  }
  void add_asset(const std::string& id, const std::string& work, const std::string& status = "completed",
                 const std::string& type = "video") {
    // One collection per asset: copies of a work live in different collections.
    exec("INSERT INTO collections(id,name,created_at,updated_at) VALUES(?,'c','t','t')", "c-" + id);
    // The collection row goes in first because the asset names it. The platform is fixed, so two
    // assets given the same work id share one media row.
    exec("INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,status,"
         "created_at,updated_at) VALUES(?,?,'douyin',?,?,'single','L1_PASSIVE_INTERCEPT','u',?,'t','t')",
         id, "c-" + id, work, type, status);
  }
  // A work with an original, an asset with extracted audio, an OCR picture
  // and a finished job whose checkpoint lists a frame.
  struct Files {
    fs::path original, audio, ocr, frame;
  };
  // Call add_asset with the same id first: the UPDATE changes nothing without that row, and the
  // other rows refer to the asset.
  Files furnish(const std::string& id, const std::string& work) {
    Files f{managed("mp4"), managed("mp3"), managed("jpg"), managed("jpg")};
    // A work holds one original. If it already has a row, that row stays and the returned original
    // is a file that no row names.
    exec("INSERT OR IGNORE INTO media VALUES('douyin',?,0,?)", work, f.original.string());
    exec("UPDATE assets SET audio_local_path=? WHERE id=?", f.audio.string(), id);
    exec("INSERT INTO asset_ocr_blocks(id,asset_id,frame_index,image_path,created_at) VALUES(?,?,0,?,'t')",
         "o-" + id, id, f.ocr.string());
    exec("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
         "VALUES(?,?,'ocr_cloud',?,'completed','t','t')",
         "j-" + id, id, "k-" + id);
    // The checkpoint carries a second key, "page", so that a test can tell removing the frame list
    // from wiping the whole checkpoint.
    exec("INSERT INTO checkpoints VALUES(?,json_object('frames',json_array(?),'page',2))", "j-" + id,
         f.frame.string());
    return f;
  }
};

TEST_F(RemoveOriginalTest, ForcedRemovalOfTheOnlyAsset) {
  add_asset("a1", "w1");
  const Files f = furnish("a1", "w1");
  auto r = call("removeOriginal", {{"assetId", "a1"}, {"force", true}});
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  // Success has no content: the reply is JSON null.
  EXPECT_TRUE(r->is_null());

  EXPECT_FALSE(fs::exists(f.original));
  EXPECT_FALSE(fs::exists(f.ocr));
  EXPECT_FALSE(fs::exists(f.frame));
  EXPECT_TRUE(fs::exists(f.audio));  // still named by the asset
  EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 0);
  // The OCR row itself survives with its picture path blanked, and the checkpoint below loses only
  // its "frames" key.
  EXPECT_EQ(text("SELECT image_path FROM asset_ocr_blocks"), "");
  EXPECT_EQ(text("SELECT data FROM checkpoints"), R"({"page":2})");
  // A forced removal leaves this mark on the asset, which the automatic one does not.
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='detached:a1'"), "1");
  // The queue is empty again because the files were deleted after the commit and their entries
  // dropped.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_file_cleanup"), 0);
}

TEST_F(RemoveOriginalTest, ForcedRemovalKeepsAWorkSharedWithAnAttachedAsset) {
  add_asset("a1", "w1");
  add_asset("a2", "w1");
  const Files f = furnish("a1", "w1");
  ASSERT_TRUE(call("removeOriginal", {{"assetId", "a1"}, {"force", true}}));
  EXPECT_TRUE(fs::exists(f.original));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 1);
  // Detaching works per asset: the shared media row stays, a2 still shows the original's path and
  // a1 no longer does.
  EXPECT_EQ(text("SELECT doc->>'mediaLocalPath' FROM asset_documents WHERE id='a2'"), f.original.string());
  EXPECT_FALSE(text("SELECT doc->>'mediaLocalPath' FROM asset_documents WHERE id='a1'").has_value());
  EXPECT_TRUE(fs::exists(f.audio));
}

TEST_F(RemoveOriginalTest, ForcedRemovalOfABusyAssetChangesNothing) {
  add_asset("a1", "w1", "extracting");
  const Files f = furnish("a1", "w1");
  // Here only the asset's status makes it busy, as its job is completed. The next two statements
  // swap the roles, so each condition is shown to block on its own.
  EXPECT_EQ(error_of("removeOriginal", {{"assetId", "a1"}, {"force", true}}), db::ASSET_BUSY_MESSAGE);
  exec("UPDATE assets SET status='completed' WHERE id='a1'");
  exec("UPDATE jobs SET status='running'");
  EXPECT_EQ(error_of("removeOriginal", {{"assetId", "a1"}, {"force", true}}), db::ASSET_BUSY_MESSAGE);
  EXPECT_TRUE(fs::exists(f.original));
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'detached:%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_file_cleanup"), 0);
  // An unknown asset is an error even when forced, not a silent success.
  EXPECT_EQ(error_of("removeOriginal", {{"assetId", "nope"}, {"force", true}}), db::NO_ROW_ERROR);
}

TEST_F(RemoveOriginalTest, AutomaticRemoval) {
  add_asset("a1", "w1");
  add_asset("a2", "w1", "queued");
  const Files f = furnish("a1", "w1");

  // Off, or another copy of the work not yet transcribed: nothing happens.
  for (const char* setting : {"", "false", "true"}) {
    if (*setting != '\0') exec("INSERT OR REPLACE INTO settings VALUES('autoDelete',?)", std::string(setting));
    // "yes" is not the boolean true and must count as not forced. If it were taken as force, a1
    // would get a "detached:" row and the last check of this test would fail.
    auto r = call("removeOriginal", {{"assetId", "a1"}, {"force", "yes"}});
    ASSERT_TRUE(r.has_value()) << setting << ": " << r.error().chain();
    EXPECT_TRUE(fs::exists(f.original)) << setting;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 1);

  // With a2 finished nothing needs the original any more, so the same call now removes it.
  exec("UPDATE assets SET status='completed' WHERE id='a2'");
  ASSERT_TRUE(call("removeOriginal", {{"assetId", "a1"}}));
  EXPECT_FALSE(fs::exists(f.original));
  EXPECT_TRUE(fs::exists(f.audio));
  // The automatic removal takes the original only; a forced one deletes the OCR picture as well.
  EXPECT_TRUE(fs::exists(f.ocr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE key LIKE 'detached:%'"), 0);
}

TEST_F(RemoveOriginalTest, AutomaticRemovalDeletesNothingBeforeTheCommit) {
  add_asset("a1", "w1");
  const Files f = furnish("a1", "w1");
  exec("INSERT INTO settings VALUES('autoDelete','true')");
  auto guard = db::lock_database(state());
  ASSERT_TRUE(guard);
  // The test opens the transaction itself, in place of the dispatcher, so that it can look at the
  // disk before the end and then roll back.
  ASSERT_TRUE(db::execute(guard->conn(), "BEGIN"));
  ASSERT_TRUE(remove_original_media(guard->conn(), "a1", false));
  EXPECT_TRUE(fs::exists(f.original));  // only queued
  // Undoes the deleted media row and the queue entry together. Had the file been deleted already,
  // the restored row would name a missing file.
  ASSERT_TRUE(db::execute(guard->conn(), "ROLLBACK"));
  // The lock is given back before the helpers below read the database.
  guard->unlock();
  EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_file_cleanup"), 0);
  EXPECT_TRUE(fs::exists(f.original));
}

}  // namespace
}  // namespace vantrel::media
