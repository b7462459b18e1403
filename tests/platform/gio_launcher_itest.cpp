// The desktop launcher itself on a session that has no handler for anything:
// what a failed launch answers. The handler folders are pointed at an empty
// folder before GIO first looks, so no real browser or file manager starts.
#include "platform/gio_launcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

class NoHandlers : public ::testing::Test {
 protected:
  NoHandlers() {
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
      ::setenv(name, empty_.path().c_str(), 1);
    }
    // No file manager answers on this bus.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (empty_ / "no-bus").string()).c_str(), 1);
  }
  testing::TempDir empty_;
};

TEST_F(NoHandlers, AFailedLinkAnswersTheBrowserTextWithTheCode) {
  const std::string link = "https://www.douyin.com/video/7301234567890123456?xsec_token=secret";
  auto r = desktop_launcher().open_uri(link);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::regex_match(r.error().message(), std::regex("打开默认浏览器失败（错误码 -?[0-9]+）")))
      << r.error().message();
  // The desktop's own words stay behind as the cause, for diagnostics.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(shell_open_error(-3), "打开默认浏览器失败（错误码 -3）");
  EXPECT_EQ(folder_open_error(1), "打开文件夹失败（错误码 1）");
}

TEST_F(NoHandlers, AFailedFolderOrFileSaysSoInChineseWithoutThePath) {
  testing::TempDir folder;
  testing::write_file(folder / "clip.mp4", "x");
  for (auto r : {desktop_launcher().open_folder(folder.path()), desktop_launcher().reveal_file(folder / "clip.mp4")}) {
    ASSERT_FALSE(r.has_value());
    const std::string& message = r.error().message();
    // No handler at all: GIO's "No application is registered…" becomes the program's own words.
    EXPECT_EQ(message, NO_FILE_MANAGER);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_NE(r.error().cause()->message().find("No application"), std::string::npos) << r.error().cause()->message();
    EXPECT_EQ(message.find("Failed to open"), std::string::npos) << message;
    EXPECT_EQ(message.find("file://"), std::string::npos) << message;
    EXPECT_EQ(message.find(folder.path().filename().string()), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace vantrel::platform
