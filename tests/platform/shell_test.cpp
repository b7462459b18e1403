// The path checks of revealing a file and opening a folder.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include "fakes/recording_launcher.h"
#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

// The refusal goes first, so the zero launch count at that point belongs to it alone; the accepted
// path must then be the single recorded entry.
TEST(RevealInExplorer, RefusesADoubleQuoteAndPassesOtherPathsAsTheyAre) {
  testing::RecordingLauncher launcher;
  auto quoted = reveal_in_explorer("/tmp/a\"b.mp4");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().message(), "无效路径");
  EXPECT_EQ(launcher.launches(), 0u);

  // Nothing creates this file, so the call has to succeed without the path existing; the space and
  // the non-ASCII characters must arrive unescaped.
  ASSERT_TRUE(reveal_in_explorer("/tmp/视频 1.mp4"));
  ASSERT_EQ(launcher.revealed().size(), 1u);
  EXPECT_EQ(launcher.revealed()[0], "/tmp/视频 1.mp4");
}

TEST(OpenFolderInExplorer, OnlyExistingFolders) {
  testing::TempDir dir;
  testing::RecordingLauncher launcher;
  testing::write_file(dir / "file.txt", "x");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "link");

  for (const char* name : {"missing", "file.txt"}) {
    auto r = open_folder_in_explorer(dir / name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "目标目录不可用");
  }
  // One recorder serves the whole test, so this zero covers both refusals.
  EXPECT_EQ(launcher.launches(), 0u);
  ASSERT_TRUE(open_folder_in_explorer(dir / "folder"));
  ASSERT_TRUE(open_folder_in_explorer(dir / "link"));  // links are followed
  EXPECT_EQ(launcher.folders().size(), 2u);
}

}  // namespace
}  // namespace vantrel::platform
