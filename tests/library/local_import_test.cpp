// Local import with a scripted file dialog against a real library and media
// cache: kinds and titles from the picked name, the copy, and what is refused
// before anything is read (a named pipe must not hang the worker).
#include "library/local_import.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/scripted_app_host.h"
#include "library/core_fixture.h"

namespace vantrel::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The picked files live in picks_, apart from the cache, so whatever cache_files() lists was put
// there by an import.
class ImportTest : public ::testing::Test {
 protected:
  // The answer must be queued before the import runs, because the scripted host treats a dialog
  // without one as cancelled.
  Result<json> import(const fs::path& picked) {
    host_.answer_pick_file(picked);
    return library::import_local_file(db_.state(), host_);
  }
  std::vector<fs::path> cache_files() {
    // Directory order is unspecified, so callers use only the number of entries and not their
    // positions.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(db_.cache())) out.push_back(e.path());
    return out;
  }

  CoreDb db_;
  ScriptedAppHost host_;
  TempDir picks_;
};

TEST_F(ImportTest, CancelChangesNothing) {
  // Called directly, without a queued answer, so the dialog is cancelled. That is a success
  // holding null, not an error.
  auto r = library::import_local_file(db_.state(), host_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(host_.dialogs_shown(), 1);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM assets"), 0);
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(ImportTest, KindAndTitleComeFromThePickedName) {
  struct Case {
    std::string name;
    std::string ext;
    std::string kind;
    std::string title;
  };
  // The extension is matched without regard to case and stored in lower case: "Clip.MP4" gives a
  // copy ending in .mp4. Only the last extension leaves the title, so "archive.tar.mp3" is titled
  // "archive.tar".
  const std::vector<Case> cases = {
      {"Clip.MP4", "mp4", "video", "Clip"},
      {"voice.m4a", "m4a", "audio", "voice"},
      {"Photo.JPEG", "jpeg", "image_note", "Photo"},
      {"archive.tar.mp3", "mp3", "audio", "archive.tar"},
      {"movie.webm", "webm", "video", "movie"},
  };
  for (const Case& c : cases) {
    const fs::path picked = picks_ / c.name;
    // Each file holds its own name, so a copy made from the wrong file would show up in the
    // comparison below.
    write_file(picked, "bytes of " + c.name);
    auto r = import(picked);
    ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
    const json& doc = *r;
    EXPECT_EQ(doc["contentType"], c.kind) << c.name;
    EXPECT_EQ(doc["title"], c.title) << c.name;
    EXPECT_EQ(doc["platform"], "local");
    EXPECT_EQ(doc["captureLayer"], "L3_LOCAL_IMPORT");
    EXPECT_EQ(doc["sourceScene"], "local_upload");
    EXPECT_EQ(doc["collectionId"], "本地素材");
    EXPECT_EQ(doc["isPublicWork"], false);
    // A local file has no platform work id, so the asset's own id stands in. Two imports therefore
    // get different work ids.
    EXPECT_EQ(doc["workId"], doc["id"]);
    EXPECT_EQ(doc["status"], "queued");
    const fs::path copy = doc["mediaLocalPath"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), db_.cache());
    EXPECT_EQ(copy.extension(), "." + c.ext);
    EXPECT_EQ(read_file(copy), "bytes of " + c.name);
    EXPECT_EQ(read_file(picked), "bytes of " + c.name) << "the picked file is only read";
    // Only images also list the copy in localImages, as the same path that mediaLocalPath holds.
    if (c.kind == "image_note") EXPECT_EQ(doc["localImages"], json::array({copy.string()}));
  }
  EXPECT_EQ(db_.text("SELECT name FROM collections WHERE id='本地素材'"), "本地素材");
  // One media row at index 0 for each of the five cases. The next check shows that each import was
  // entered in the full-text table too.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM media WHERE platform='local' AND idx=0"), 5);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM assets_fts"), 5);
}

// Imports are not matched by path or content: the second pick gets its own id and its own copy.
TEST_F(ImportTest, SameFileTwiceGivesTwoAssets) {
  const fs::path picked = picks_ / "same.mov";
  write_file(picked, "x");
  auto a = import(picked);
  auto b = import(picked);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)["id"], (*b)["id"]);
  EXPECT_NE((*a)["mediaLocalPath"], (*b)["mediaLocalPath"]);
  EXPECT_EQ(cache_files().size(), 2u);
}

TEST_F(ImportTest, RefusedPicksLeaveNothing) {
  // Opening a named pipe for reading normally blocks until a writer appears, and none ever does
  // here. The pipe and the folder end in .mp4, so their extension cannot be the cause of the
  // refusal.
  const fs::path fifo = picks_ / "pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = picks_ / "folder.mp4";
  fs::create_directory(folder);
  const fs::path empty = picks_ / "empty.mp4";
  write_file(empty, "");
  const fs::path text = picks_ / "notes.txt";
  write_file(text, "hello");
  const fs::path no_ext = picks_ / "README";
  write_file(no_ext, "hello");
  struct Case {
    fs::path picked;
    std::string error;  // empty: the system's error text, whatever it says
  };
  const std::vector<Case> cases = {
      {fifo, "Not a regular file"},
      {folder, "Not a regular file"},
      {empty, "Invalid stream length"},
      {text, "Unsupported file type"},
      {no_ext, "Unsupported file type"},
      {picks_ / "missing.mp4", ""},
  };
  for (const Case& c : cases) {
    auto r = import(c.picked);
    ASSERT_FALSE(r) << c.picked;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.picked;
    } else {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
  // Checked once after all the cases, so a partial or empty copy left by any of them would be
  // found.
  EXPECT_TRUE(cache_files().empty());
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM assets"), 0);
}

TEST_F(ImportTest, FailureAfterTheCopyDeletesTheCopy) {
  // A temporary trigger makes the asset insert fail once the file is copied.
  db_.exec("CREATE TEMP TRIGGER refuse_assets BEFORE INSERT ON main.assets BEGIN SELECT RAISE(ABORT,'refused'); END");
  const fs::path picked = picks_ / "clip.mp4";
  write_file(picked, "data");
  auto r = import(picked);
  ASSERT_FALSE(r);
  // The trigger's own text comes back, which proves the import failed at the asset insert and not
  // earlier.
  EXPECT_EQ(r.error().message(), "refused");
  EXPECT_TRUE(cache_files().empty());
  // No collection or media row remains either, so a failed import leaves neither files nor a
  // half-made library entry.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM collections"), 0);
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM media"), 0);
}

TEST_F(ImportTest, NoCacheFolder) {
  // The picked file is valid, so the missing cache setting is the only reason left for the
  // refusal.
  db_.exec("DELETE FROM settings WHERE key='cache'");
  const fs::path picked = picks_ / "clip.mp4";
  write_file(picked, "data");
  auto r = import(picked);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Cache unavailable");
}

}  // namespace
}  // namespace vantrel::testing
