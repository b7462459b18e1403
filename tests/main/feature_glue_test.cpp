// The dispatcher's glue around bodies of other modules: the extension
// export opened in the file manager, the creator centre opened in the
// browser, and the hot-folder pick that still answers when its first scan
// fails. Operations whose module has not landed fail naming themselves
// before any dialog.
#include "main/dispatch_fixture.h"

namespace vantrel::main {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FeatureGlueTest : public testing::DispatchTest {
 protected:
  bool wired(std::string_view name) {
    for (const OpInfo& op : op_table()) {
      if (op.name == name) return op.wired;
    }
    return false;
  }
};

TEST_F(FeatureGlueTest, OpenBundledExtensionExportsThenOpensTheFolder) {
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

TEST_F(FeatureGlueTest, OpenCreatorCenterOpensThePlatformsOrigin) {
  ASSERT_TRUE(call("openCreatorCenter", {{"platform", "xiaohongshu"}}));
  ASSERT_TRUE(call("openCreatorCenter", {{"platform", "wechat_channels"}}));
  EXPECT_EQ(launcher_.uris(),
            (std::vector<std::string>{"https://creator.xiaohongshu.com/", "https://channels.weixin.qq.com/"}));
  EXPECT_EQ(error_of("openCreatorCenter", {{"platform", "local"}}), "不支持的创作者平台");
  EXPECT_EQ(error_of("openCreatorCenter"), "Missing platform");
  EXPECT_EQ(launcher_.uris().size(), 2u);
}

TEST_F(FeatureGlueTest, OperationsOfMissingFeaturesFailBeforeTheirDialogs) {
  for (const char* name : {"hotFolderPick", "saveJianyingDraft"}) {
    if (wired(name)) continue;
    host_.answer_pick_folder(root());
    EXPECT_EQ(error_of(name), std::string("Operation not available yet: ") + name);
    EXPECT_EQ(host_.dialogs_shown(), 0) << name;
  }
}

}  // namespace
}  // namespace vantrel::main
