// Publishing operations through the dispatcher, as the page calls them: draft
// preparation with a recording and a failing launcher, status changes inside
// the dispatcher's transaction, and JianYing drafts behind the folder picker.
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base/uuid.h"
#include "creator/hand_out.h"
#include "dispatch_fixture.h"
#include "jianying/draft_folder.h"

namespace vantrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test sends an operation by name through the fixture's call or error_of, then compares the
// reply with the rows left in the database, the recorded launches and the files on disk. A
// prepared draft leaves two traces, a row in publish_drafts and a pending_draft row in settings,
// and most tests turn on which of the two survives. Answers for the folder picker and failures of
// the launcher have to be set before the call that meets them. The last test runs one operation on
// a second thread to show that others can finish meanwhile.
class PublishingOpsTest : public DispatchTest {
 protected:
  // Builds arguments that preparation accepts as they stand, so a test names only what it changes.
  // Keys in extra overwrite the defaults or are added; none can be removed this way.
  json draft(json extra = json::object()) {
    json args = {{"platform", "xiaohongshu"}, {"title", "标题"}, {"body", "正文"}, {"tags", {"#好物"}},
                 {"aiDeclared", true}, {"revealMedia", false}};
    for (auto& [k, v] : extra.items()) args[k] = v;
    return args;
  }
  // Counts drafts waiting for the extension: preparation adds a row, while a failed launch or the
  // status "published" leaves none.
  std::int64_t hand_outs() { return count("SELECT COUNT(*) FROM settings WHERE key LIKE 'pending_draft:%'"); }
  std::int64_t drafts() { return count("SELECT COUNT(*) FROM publish_drafts"); }

  // An asset whose managed original exists in the cache.
  fs::path asset_with_original(const std::string& id) {
    db_.add_asset(id, "douyin", "w-" + id, "video");
    fs::path file = cache() / (base::new_uuid_text() + ".mp4");
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the asset row points to the file.
    std::ofstream(file) << "video";
    exec("UPDATE assets SET media_local_path=? WHERE id=?", file.string(), id);
    return file;
  }
};

TEST_F(PublishingOpsTest, PreparationSavesHandsOutOpensThePageAndRevealsAfterwards) {
  fs::path original = asset_with_original("a1");
  auto reply = call("prepareCreatorDraft", draft({{"publishType", "image"}, {"revealMedia", true}, {"assetId", "a1"}}));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, json({{"revealed", true}}));
  EXPECT_EQ(launcher_.uris(), std::vector<std::string>{"https://creator.xiaohongshu.com/publish/publish?target=image"});
  ASSERT_EQ(launcher_.revealed().size(), 1u);
  // Compared in canonical form, since the temporary root may itself be reached through a symbolic
  // link.
  EXPECT_EQ(launcher_.revealed()[0], fs::canonical(original));
  EXPECT_EQ(drafts(), 1);
  EXPECT_EQ(hand_outs(), 1);

  // What the extension then gets from the bridge's route body, once.
  {
    // The guard lives only in this block; the next preparation needs the database again.
    auto guard = db::lock_database(state());
    ASSERT_TRUE(guard);
    auto given = creator::hand_out_publish_draft(guard->conn(), "xiaohongshu", false);
    ASSERT_TRUE(given);
    // The tag went in as "#好物" and is handed out without its leading "#".
    EXPECT_EQ((*given)["draft"]["tags"], json({"好物"}));
    EXPECT_EQ((*given)["draft"].contains("expiresAt"), false);
    auto again = creator::hand_out_publish_draft(guard->conn(), "xiaohongshu", false);
    // The second request still succeeds but carries a null draft, because the first one used up
    // the hand-out.
    EXPECT_EQ((*again)["draft"], nullptr);
  }

  // Without a downloaded original (or without revealMedia) nothing is shown.
  auto no_media = call("prepareCreatorDraft", draft({{"revealMedia", true}, {"assetId", "nope"}}));
  ASSERT_TRUE(no_media);
  // An unknown asset does not fail the preparation: the draft is still prepared, and only the
  // revealed flag turns false.
  EXPECT_EQ(*no_media, json({{"revealed", false}}));
  EXPECT_EQ(launcher_.revealed().size(), 1u);
}

// The draft row is written before the page is opened, so a launcher failure has to undo the
// hand-out but must not lose the user's text.
TEST_F(PublishingOpsTest, AFailedPageWithdrawsTheHandOutAndKeepsTheDraft) {
  launcher_.fail_with("no browser");
  std::string error = error_of("prepareCreatorDraft", draft({{"id", "d1"}}));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM publish_drafts WHERE id='d1'"), 1);
  EXPECT_EQ(hand_outs(), 0);
}

TEST_F(PublishingOpsTest, PreparationRefusalsStoreAndOpenNothing) {
  struct Case {
    json args;
    const char* error;
  };
  json no_reveal = draft();
  // The key is erased here because draft() can only add or overwrite. An absent flag and the text
  // "true" are then refused alike: only a JSON boolean counts.
  no_reveal.erase("revealMedia");
  const Case cases[] = {
      {no_reveal, "revealMedia"},
      {draft({{"revealMedia", "true"}}), "revealMedia"},
      {draft({{"publishType", "Video"}, {"platform", "bilibili"}}), "不支持的发布形态"},
      {draft({{"platform", "Douyin"}}), "不支持的创作者平台"},
      {draft({{"title", " "}, {"body", ""}}), "草稿为空"},
  };
  // Matching is case-sensitive ("Video" and "Douyin" are refused), and a blank title with an empty
  // body is an empty draft even though the default tag is still there.
  for (const auto& c : cases) EXPECT_EQ(error_of("prepareCreatorDraft", c.args), c.error) << c.args.dump();
  EXPECT_EQ(drafts(), 0);
  EXPECT_EQ(hand_outs(), 0);
  EXPECT_EQ(launcher_.launches(), 0u);
}

TEST_F(PublishingOpsTest, StatusAndDeletionRunInTheDispatchersTransaction) {
  ASSERT_TRUE(call("prepareCreatorDraft", draft({{"id", "d1"}})));
  // Both arguments are wrong here, a missing id and an invalid status; the id is checked first and
  // names the error.
  EXPECT_EQ(error_of("markPublishDraftStatus", {{"status", "bad"}}), "Missing id");
  EXPECT_EQ(error_of("markPublishDraftStatus", {{"id", "d1"}}), "Missing status");
  EXPECT_EQ(error_of("markPublishDraftStatus", {{"id", "d1"}, {"status", "Published"}}), "无效草稿状态");
  ASSERT_TRUE(call("markPublishDraftStatus", {{"id", "d1"}, {"status", "ready"}}));
  // "ready" leaves the hand-out waiting; "published" below takes the count from 1 to 0, so the
  // extension is not given a draft that is already out.
  EXPECT_EQ(hand_outs(), 1);
  auto marked = call("markPublishDraftStatus", {{"id", "d1"}, {"status", "published"}});
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, nullptr);
  EXPECT_EQ(hand_outs(), 0);
  ASSERT_TRUE(call("deletePublishDraft", {{"id", "d1"}}));
  EXPECT_EQ(drafts(), 0);

  auto saved = call("savePublishDraft", draft({{"status", "published"}}));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["status"], "published");
  EXPECT_EQ(error_of("savePublishDraft", draft({{"tags", {1}}})), "tag");
  // Only the first save counts: the one with the number 1 as a tag was refused and left no row.
  EXPECT_EQ(drafts(), 1);
}

TEST_F(PublishingOpsTest, JianyingDraftBehindTheFolderPicker) {
  host_.answer_pick_folder(std::nullopt);
  // Empty arguments are enough here: a cancelled picker answers null before any missing argument
  // is reported.
  auto cancelled = call("saveJianyingDraft", json::object());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, nullptr);

  fs::path original = asset_with_original("a1");
  fs::path drafts_root = root() / "drafts";
  fs::create_directories(drafts_root);
  host_.answer_pick_folder(drafts_root);
  auto written = call("saveJianyingDraft", {{"folderName", "草稿"},
                                            {"contentJson", R"({"materials":{"videos":[{}]},"tracks":[]})"},
                                            {"metaJson", "{}"},
                                            {"assetId", "a1"},
                                            {"reportMedia", true}});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ((*written)["hasVideo"], true);
  // The reply holds the resolved path, so the expected one is built from the canonical root.
  fs::path folder = fs::canonical(drafts_root) / "草稿";
  EXPECT_EQ((*written)["path"], folder.string());
  EXPECT_TRUE(fs::exists(folder / "media" / original.filename()));
}

// Shows that the long file copy does not hold the database lock. The original must be large enough
// for two other operations to fit inside the copying time.
TEST_F(PublishingOpsTest, OperationsAndSnapshotsRunWhileADraftCopiesItsOriginal) {
  // A 1 GiB original. It is sparse, so making it is cheap; the copy still
  // writes every byte into the draft folder.
  db_.add_asset("big", "douyin", "w-big", "video");
  fs::path original = cache() / (base::new_uuid_text() + ".mp4");
  std::ofstream(original).close();
  fs::resize_file(original, std::uintmax_t{1} << 30);
  exec("UPDATE assets SET media_local_path=? WHERE id='big'", original.string());
  fs::path drafts_root = root() / "drafts";
  fs::create_directories(drafts_root);
  host_.answer_pick_folder(drafts_root);

  // std::launch::async forces a real thread; a deferred task would not start before get(). The
  // future's destructor waits for the task, so an early return from the test cannot leave it using
  // destroyed locals.
  auto draft_written = std::async(std::launch::async, [&] {
    return call("saveJianyingDraft", {{"folderName", "大片"},
                                      {"contentJson", R"({"materials":{"videos":[{}]},"tracks":[]})"},
                                      {"metaJson", "{}"},
                                      {"assetId", "big"},
                                      {"reportMedia", true}});
  });
  // The draft is built in a hidden folder beside the drafts and renamed into
  // place when complete: the copy is watched there.
  auto building_copy = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(drafts_root)) {
      fs::path candidate = e.path() / "media" / original.filename();
      if (e.path().filename().string().starts_with(jianying::DRAFT_BUILD_PREFIX) && fs::exists(candidate)) {
        return candidate;
      }
    }
    return std::nullopt;
  };
  std::optional<fs::path> building;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every millisecond until the copy appears, for at most 60 seconds, so a draft that never
  // starts fails the test instead of hanging it.
  while (!(building = building_copy()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(building.has_value());
  fs::path copy = fs::canonical(drafts_root) / "大片" / "media" / original.filename();
  // Seeing the copy proves only that it began. If the whole operation is already over, there is no
  // overlap left to test, so the test is skipped, not failed.
  if (draft_written.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    GTEST_SKIP() << "this file system copied 1 GiB before the copy could be watched";
  }

  // Another operation and a snapshot finish while the copy is still running.
  ASSERT_TRUE(call("savePublishDraft", draft()));
  auto snapshot = call("snapshot");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // Checked after both calls have returned: a future that is still not ready proves they finished
  // during the copy. Had the copy held the lock, they would have waited for it.
  EXPECT_NE(draft_written.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  auto written = draft_written.get();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ((*written)["hasVideo"], true);
  // The full 1 GiB at the final path shows that the draft was completed and renamed, undisturbed
  // by the other operations.
  EXPECT_EQ(fs::file_size(copy), std::uintmax_t{1} << 30);
}

}  // namespace
}  // namespace vantrel::testing
