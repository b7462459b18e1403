// Export of the bundled extension folder into the application data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "bridge/extension_export.h"
#include "fakes/scripted_app_host.h"
#include "support/temp_dir.h"

namespace vantrel::bridge {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Runs the export against a temporary resource folder and a temporary data folder, then compares
// the two trees on disk. SetUp writes a small extension with one subfolder, and a test changes the
// source or the target between calls to exported(). tree() shows whether names, kinds and contents
// match, while inodes() shows whether a file was replaced or left alone. Refusals are compared by
// their message, followed by a look at what must have stayed untouched.
class ExtensionExport : public ::testing::Test {
 protected:
  void SetUp() override {
    host.set_resource_dir(dir / "resources");
    host.set_app_data_dir(dir / "data");
    write_file(source() / "manifest.json", R"({"manifest_version":3})");
    write_file(source() / "background.js", "// worker");
    write_file(source() / "options" / "options.html", "<html>");
    write_file(source() / "options" / "options.js", "// options");
  }
  fs::path source() { return dir / "resources" / "extension"; }
  fs::path target() { return dir / "data" / "Chrome-Extension"; }
  // Folds the outcome into one string, so success and refusal are checked by the same comparison.
  // On success it also checks that the returned path is the target folder.
  std::string exported() {
    auto r = export_bundled_extension(host);
    if (!r) return r.error().message();
    EXPECT_EQ(*r, target());
    return "(ok)";
  }
  // Inode numbers of the target's files, to see what was rewritten.
  std::map<std::string, ino_t> inodes() {
    std::map<std::string, ino_t> out;
    for (const auto& e : fs::recursive_directory_iterator(target())) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      // lstat reads the entry itself rather than what a link points to. Relative names as keys
      // make two snapshots directly comparable.
      out[fs::relative(e.path(), target()).string()] = st.st_ino;
    }
    return out;
  }
  // The tree as relative names with the file contents.
  static std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      // Folders get a marker instead of contents, so an empty folder or a file that turned into a
      // folder shows up as a difference.
      out[fs::relative(e.path(), root).string()] = e.is_directory() ? "<dir>" : read_file(e.path());
    }
    return out;
  }

  testing::TempDir dir;
  testing::ScriptedAppHost host;
};

TEST_F(ExtensionExport, FirstExportThenNothingToWrite) {
  ASSERT_EQ(exported(), "(ok)");
  EXPECT_EQ(tree(target()), tree(source()));
  auto before = inodes();
  ASSERT_EQ(exported(), "(ok)");
  EXPECT_EQ(inodes(), before);  // nothing rewritten

  write_file(source() / "background.js", "// worker v2");
  ASSERT_EQ(exported(), "(ok)");
  EXPECT_EQ(read_file(target() / "background.js"), "// worker v2");
  auto after = inodes();
  // A changed file is expected to arrive as a new file under the old name, hence the new inode,
  // while the unchanged manifest keeps its own.
  EXPECT_NE(after["background.js"], before["background.js"]);
  EXPECT_EQ(after["manifest.json"], before["manifest.json"]);
  // No temporary file is left behind.
  EXPECT_EQ(tree(target()), tree(source()));
}

TEST_F(ExtensionExport, RemovedSourceEntriesAreRemoved) {
  ASSERT_EQ(exported(), "(ok)");
  // Covers both directions of leftovers: a file that was never in the source, and entries that
  // were exported earlier and have since gone from the source.
  write_file(target() / "stray.txt", "x");
  fs::remove(source() / "background.js");
  fs::remove_all(source() / "options");
  ASSERT_EQ(exported(), "(ok)");
  EXPECT_EQ(tree(target()), tree(source()));
}

TEST_F(ExtensionExport, KindSwapIsRepaired) {
  ASSERT_EQ(exported(), "(ok)");
  // A file becomes a folder and a folder becomes a file.
  fs::remove(source() / "background.js");
  // The same name now needs a folder where the target still holds a file, so the export has to
  // remove the old entry before it can create the new one.
  write_file(source() / "background.js" / "index.js", "// now a folder");
  fs::remove_all(source() / "options");
  write_file(source() / "options", "now a file");
  ASSERT_EQ(exported(), "(ok)");
  EXPECT_EQ(tree(target()), tree(source()));
}

// Each link is removed again before the next case, so that every message comes from the link just
// made. The wording tells the cases apart: a path inside the target, a file inside the source, or
// the target folder itself.
TEST_F(ExtensionExport, LinksAreRefused) {
  ASSERT_EQ(exported(), "(ok)");
  fs::path outside = dir / "outside";
  write_file(outside / "keep.txt", "precious");
  // A link inside the target: refused before anything is deleted through it.
  fs::create_directory_symlink(outside, target() / "linked");
  EXPECT_EQ(exported(), "Invalid extension path");
  EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
  // Removing a link deletes the link and leaves the folder it points to.
  fs::remove(target() / "linked");

  // A target file that is a link.
  fs::remove(target() / "background.js");
  // Writing through this link would overwrite keep.txt, which the content check below would
  // reveal.
  fs::create_symlink(outside / "keep.txt", target() / "background.js");
  EXPECT_EQ(exported(), "Invalid extension path");
  EXPECT_EQ(read_file(outside / "keep.txt"), "precious");
  fs::remove(target() / "background.js");

  // A link inside the shipped folder.
  fs::create_symlink(outside / "keep.txt", source() / "linked.txt");
  EXPECT_EQ(exported(), "Invalid extension file");
  fs::remove(source() / "linked.txt");

  // The target folder itself a link.
  fs::remove_all(target());
  fs::create_directory_symlink(outside, target());
  EXPECT_EQ(exported(), "Invalid extension directory");
  // A manifest here would mean that the export had written through the linked folder.
  EXPECT_FALSE(fs::exists(outside / "manifest.json"));
}

// The top of the shipped folder may be a link, unlike an entry inside it, which LinksAreRefused
// expects to fail.
TEST_F(ExtensionExport, ShippedFolderReachedThroughALink) {
  fs::rename(source(), dir / "checkout");
  fs::create_directory_symlink(dir / "checkout", source());
  ASSERT_EQ(exported(), "(ok)");
  EXPECT_EQ(tree(target()), tree(dir / "checkout"));
}

TEST_F(ExtensionExport, RelativeFoldersAreRefused) {
  host.set_app_data_dir("data");
  EXPECT_EQ(exported(), "Application folders unavailable");
  // The data folder is made absolute again, so the second refusal can come only from the resource
  // folder.
  host.set_app_data_dir(dir / "data");
  host.set_resource_dir("resources");
  EXPECT_EQ(exported(), "Application folders unavailable");
}

TEST_F(ExtensionExport, NoManifestWritesNothing) {
  fs::remove(source() / "manifest.json");
  EXPECT_EQ(exported(), "Missing bundled manifest");
  EXPECT_FALSE(fs::exists(target()));
  // Not even the parent folder exists, so the manifest has to be checked before any folder is
  // created.
  EXPECT_FALSE(fs::exists(dir / "data"));
}

}  // namespace
}  // namespace vantrel::bridge
