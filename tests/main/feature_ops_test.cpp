// Feature operations through the op table: the extension export opened in
// the file manager, the creator centre opened in the browser, the removal of
// an original and the purge after its commit, and the hot-folder pick that
// still answers when its first scan fails. Operations whose module has not
// landed fail naming themselves before any dialog.
#include "main/dispatch_fixture.h"

namespace vantrel::main {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FeatureOpsTest : public testing::DispatchTest {
 protected:
  bool wired(std::string_view name) {
    for (const OpEntry& op : op_table()) {
      if (op.name == name) return op.handler != nullptr;
    }
    return false;
  }
};

TEST_F(FeatureOpsTest, OpenBundledExtensionExportsThenOpensTheFolder) {
  host_.set_resource_dir(root() / "resources");
  host_.set_app_data_dir(root() / "appdata");
  fs::create_directories(root() / "appdata");
  EXPECT_EQ(error_of("openBundledExtension"), "Missing bundled manifest");
  EXPECT_EQ(launcher_.launches(), 0u);

  testing::write_file(root() / "resources" / "extension" / "manifest.json", "{}");
  ASSERT_TRUE(call("openBundledExtension"));
  fs::path target = root() / "appdata" / "Chrome-Extension";
  EXPECT_EQ(testing::read_file(target / "manifest.json"), "{}");
  ASSERT_EQ(launcher_.folders().size(), 1u);
  EXPECT_EQ(fs::canonical(launcher_.folders()[0]), fs::canonical(target));
}

TEST_F(FeatureOpsTest, OpenCreatorCenterOpensThePlatformsOrigin) {
  ASSERT_TRUE(call("openCreatorCenter", {{"platform", "xiaohongshu"}}));
  ASSERT_TRUE(call("openCreatorCenter", {{"platform", "wechat_channels"}}));
  EXPECT_EQ(launcher_.uris(),
            (std::vector<std::string>{"https://creator.xiaohongshu.com/", "https://channels.weixin.qq.com/"}));
  EXPECT_EQ(error_of("openCreatorCenter", {{"platform", "local"}}), "不支持的创作者平台");
  EXPECT_EQ(error_of("openCreatorCenter"), "Missing platform");
  EXPECT_EQ(launcher_.uris().size(), 2u);
}

TEST_F(FeatureOpsTest, OperationsOfMissingFeaturesFailBeforeTheirDialogs) {
  for (const char* name : {"hotFolderPick", "saveJianyingDraft"}) {
    if (wired(name)) continue;
    host_.answer_pick_folder(root());
    EXPECT_EQ(error_of(name), std::string("Operation not available yet: ") + name);
    EXPECT_EQ(host_.dialogs_shown(), 0) << name;
  }
}

TEST_F(FeatureOpsTest, OnlyForceTrueIsAForcedRemovalAndItsFilesArePurgedAfterTheCommit) {
  ASSERT_TRUE(wired("removeOriginal"));
  const fs::path original = add_video_with_original();

  // "force" as text, or any value but true, asks for the automatic removal,
  // which with autoDelete unset leaves everything as it is.
  for (const json& force : {json("true"), json(1), json(nullptr)}) {
    ASSERT_TRUE(call("removeOriginal", {{"assetId", "a1"}, {"force", force}})) << force;
    EXPECT_TRUE(fs::exists(original)) << force;
    EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='detached:a1'"), 0) << force;
    EXPECT_EQ(text("SELECT media_local_path FROM assets WHERE id='a1'"), original.string()) << force;
  }

  // The forced removal detaches the asset; the purge after the commit deletes
  // the original, which nothing references any more.
  ASSERT_TRUE(call("removeOriginal", {{"assetId", "a1"}, {"force", true}}));
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='detached:a1'"), 1);
  EXPECT_EQ(text("SELECT media_local_path FROM assets WHERE id='a1'"), std::nullopt);
  EXPECT_FALSE(fs::exists(original));
  EXPECT_EQ(count("SELECT count(*) FROM pending_file_cleanup"), 0);
}

TEST_F(FeatureOpsTest, HotFolderPickStoresTheFolderAndScansIt) {
  ASSERT_TRUE(wired("hotFolderPick"));
  fs::path hot = root() / "hot";
  testing::write_file(hot / "clip.mp4", "not really a video");
  host_.answer_pick_folder(hot);
  auto reply = call("hotFolderPick");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["imported"], 1);
  EXPECT_FALSE(reply->contains("scanError"));
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='hotFolder'"), (*reply)["hotFolder"].get<std::string>());

  EXPECT_EQ(call("hotFolderScan"), json({{"imported", 0}}));
  ASSERT_TRUE(call("hotFolderClear"));
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='hotFolder'"), 0);
}

TEST_F(FeatureOpsTest, HotFolderPickWhoseScanFailsStillAnswersAndSaysWhy) {
  ASSERT_TRUE(wired("hotFolderPick"));
  fs::path hot = root() / "hot";
  testing::write_file(hot / "clip.mp4", "x");
  exec("DELETE FROM settings WHERE key='cache'");
  host_.answer_pick_folder(hot);
  auto reply = call("hotFolderPick");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ((*reply)["imported"], 0);
  EXPECT_EQ((*reply)["scanError"], "Cache unavailable");
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='hotFolder'"), 1);
  EXPECT_EQ(error_of("hotFolderScan"), "Cache unavailable");
}

TEST_F(FeatureOpsTest, CancelledHotFolderPickChangesNothing) {
  EXPECT_EQ(call("hotFolderPick"), json(nullptr));
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='hotFolder'"), 0);
}

}  // namespace
}  // namespace vantrel::main
