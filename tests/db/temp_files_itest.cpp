// Files entering the cache: a copy killed half-way leaves only a temporary
// name, which start-up removes once it is old; a finished file is synced, and
// its folder after the rename, before the call that hands it out returns (the
// caller's row commits after that). The sync calls are observed by standing
// in for fsync in this test program and passing every call on.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/managed_files.h"
#include "db/migrate.h"
#include "db/settings.h"
#include "support/library_db.h"

namespace {

std::mutex g_sync_mutex;
std::vector<std::string> g_synced;  // the paths of every fsync, in order

void record_sync(int fd) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return;
  std::lock_guard lock(g_sync_mutex);
  g_synced.emplace_back(target, static_cast<std::size_t>(n));
}

}  // namespace

// Stands in for the C library's fsync in this program: records, then syncs.
extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  record_sync(fd);
  return real(fd);
}

namespace vantrel::db {
namespace {

namespace fs = std::filesystem;
using testing::LibraryDb;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The copy is killed at its worst moment: bytes written, the copy unfinished.
TEST(FilesEnteringTheCache, AKilledCopyLeavesOnlyATemporaryNameThatStartUpRemoves) {
  LibraryDb lib;
  const fs::path cache = lib.cache();
  int feed[2];
  ASSERT_EQ(::pipe(feed), 0);
  const pid_t copier = ::fork();
  ASSERT_GE(copier, 0);
  if (copier == 0) {
    ::close(feed[1]);
    (void)stream_to_managed_file(fd_byte_reader(feed[0]), cache, "mp4", std::uint64_t(1) << 30);
    ::_exit(0);
  }
  ::close(feed[0]);
  const std::string block(64 * 1024, 'v');
  for (int i = 0; i < 16; ++i) ASSERT_EQ(::write(feed[1], block.data(), block.size()), ssize_t(block.size()));
  // Wait until the copy has really written to the disk.
  std::uintmax_t written = 0;
  for (int i = 0; i < 2000 && written < 16 * block.size(); ++i) {
    written = 0;
    for (const auto& e : fs::directory_iterator(cache)) written += e.file_size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(written, 16 * block.size());
  ::kill(copier, SIGKILL);
  ::waitpid(copier, nullptr, 0);
  ::close(feed[1]);

  const auto left = entries(cache);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::regex_match(left[0], std::regex("[0-9a-f-]{36}\\.part"))) << left[0];
  EXPECT_TRUE(is_temp_name(left[0]));

  // A start soon after leaves it (another running copy could own it)...
  ASSERT_TRUE(init_database(lib.conn(), lib.cache()));
  EXPECT_EQ(entries(cache), left);
  // ...a start later than the sweep's age removes it.
  fs::last_write_time(cache / left[0], fs::file_time_type::clock::now() - STALE_TEMP_AGE - std::chrono::minutes(1));
  ASSERT_TRUE(init_database(lib.conn(), lib.cache()));
  EXPECT_TRUE(entries(cache).empty());
}

// The start-up sweep: old temporary names, and old managed names that no row
// holds, go; young ones (a second running program may own them), named ones
// and every name this program does not give stay.
TEST(FilesEnteringTheCache, StartUpRemovesOnlyOldUnnamedFilesOfThisProgram) {
  LibraryDb lib;
  const fs::path cache = lib.cache();
  const auto old = fs::file_time_type::clock::now() - STALE_TEMP_AGE - std::chrono::minutes(1);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string young_uuid = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  auto managed = [](int n, std::string_view ext) {
    return "6fa459ea-ee8a-4ca4-894e-db77e160355" + std::to_string(n) + "." + std::string(ext);
  };
  enum class Kind { File, Folder, Link };
  struct Entry {
    std::string name;
    Kind kind;
    bool old;
    bool removed;
  };
  const Entry table[] = {
      {uuid + ".part", Kind::File, true, true},
      {young_uuid + ".part", Kind::File, false, false},  // young: may still be written
      {".frames-" + uuid, Kind::Folder, true, true},
      {".frames-" + young_uuid, Kind::Folder, false, false},
      {uuid + ".mp4", Kind::File, true, true},  // a managed name no row holds
      {uuid + ".jpg", Kind::File, true, true},
      {young_uuid + ".mp3", Kind::File, false, false},  // its row may be about to commit
      {managed(0, "mp4"), Kind::File, true, false},  // a work's media
      {managed(1, "jpg"), Kind::File, true, false},  // a cached cover
      {managed(2, "mp3"), Kind::File, true, false},  // an asset's sound track
      {managed(3, "jpg"), Kind::File, true, false},  // a checkpoint's frame
      {managed(4, "jpg"), Kind::File, true, false},  // an OCR block's picture
      {managed(5, "webp"), Kind::File, true, false},  // queued for the purge
      {managed(6, "png"), Kind::File, true, false},  // named in another letter case
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.part", Kind::File, true, false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.mp4", Kind::File, true, false},
      {uuid + ".txt", Kind::File, true, false},  // not a media extension
      {uuid + ".MP4", Kind::File, true, false},
      {"holiday.mp4", Kind::File, true, false},  // the user's own file
      {"notes.part", Kind::File, true, false},
      {uuid + ".mp4.part", Kind::File, true, false},
      {".frames-notes", Kind::Folder, true, false},
      {uuid + ".part.d", Kind::Folder, true, false},  // a folder under a file's temporary name
      {young_uuid + ".webm", Kind::Folder, true, false},  // a folder under a managed name
      {"2c5ea4c0-4067-41d6-a7a4-7e0d2e4ac1c0.mp4", Kind::Link, true, false},
  };
  const fs::path outside = lib.root() / "outside.mp4";
  testing::write_file(outside, "user bytes");
  for (const Entry& e : table) {
    const fs::path p = cache / e.name;
    if (e.kind == Kind::Folder) {
      fs::create_directory(p);
      testing::write_file(p / "x-0.jpg", "jpeg");
    } else if (e.kind == Kind::Link) {
      fs::create_symlink(outside, p);
      continue;
    } else {
      testing::write_file(p, "bytes");
    }
    if (e.old) fs::last_write_time(p, old);
  }
  const auto path_of = [&](const std::string& name) { return (cache / name).string(); };
  lib.exec("INSERT INTO collections(id,name,created_at,updated_at) VALUES('c1','c','t','t')");
  lib.exec("INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
           "audio_local_path,created_at,updated_at) VALUES('a1','c1','douyin','w1','video','single',"
           "'L1_PASSIVE_INTERCEPT','https://example.invalid/w',?,'t','t')",
           path_of(managed(2, "mp3")));
  lib.exec("INSERT INTO media VALUES('douyin','w1',0,?)", path_of(managed(0, "mp4")));
  lib.exec("INSERT INTO cached_covers VALUES('a1',?)", path_of(managed(1, "jpg")));
  lib.exec("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
           "VALUES('j1','a1','ocr_cloud','k1','failed','t','t')");
  lib.exec("INSERT INTO checkpoints VALUES('j1',?)",
           nlohmann::json{{"frames", {path_of(managed(3, "jpg"))}}}.dump());
  lib.exec("INSERT INTO asset_ocr_blocks(id,asset_id,frame_index,image_path,created_at) VALUES('o1','a1',0,?,'t')",
           path_of(managed(4, "jpg")));
  lib.exec("INSERT INTO pending_file_cleanup VALUES(?)", path_of(managed(5, "webp")));
  std::string upper = path_of(managed(6, "png"));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  lib.exec("INSERT INTO media VALUES('douyin','w1',1,?)", upper);

  // An old temporary name and an unnamed managed file in an earlier cache
  // root go as well.
  const fs::path earlier = fs::canonical(lib.cache()).parent_path() / "earlier";
  fs::create_directories(earlier);
  ASSERT_TRUE(set_cache_root(lib.conn(), earlier));
  ASSERT_TRUE(set_cache_root(lib.conn(), cache));
  for (const std::string name : {uuid + ".part", uuid + ".mov"}) {
    testing::write_file(earlier / name, "bytes");
    fs::last_write_time(earlier / name, old);
  }

  // The sweep itself (start-up purges the queue first, which would take the
  // queued file).
  auto removed = remove_stale_temp_files_in_caches(lib.conn());
  ASSERT_TRUE(removed) << removed.error().chain();
  EXPECT_EQ(*removed, 6u);
  for (const Entry& e : table) EXPECT_EQ(!fs::exists(fs::symlink_status(cache / e.name)), e.removed) << e.name;
  EXPECT_FALSE(fs::exists(earlier / (uuid + ".part")));
  EXPECT_FALSE(fs::exists(earlier / (uuid + ".mov")));
  EXPECT_TRUE(fs::exists(outside));
}

TEST(FilesEnteringTheCache, AFinishedCopyIsSyncedAndSoIsItsFolderAfterTheRename) {
  testing::TempDir dir;
  const fs::path cache = fs::canonical(dir.path());
  {
    std::lock_guard lock(g_sync_mutex);
    g_synced.clear();
  }
  auto copied = stream_to_managed_file(
      [sent = false](std::span<std::byte> buffer) mutable -> Result<std::size_t> {
        if (sent) return 0;
        sent = true;
        std::memset(buffer.data(), 'a', 10);
        return 10;
      },
      cache, "mp4", 100);
  ASSERT_TRUE(copied) << copied.error().chain();
  std::vector<std::string> synced;
  {
    std::lock_guard lock(g_sync_mutex);
    synced = g_synced;
  }
  // The file was synced under its temporary name (the same UUID), and the
  // folder after that, when the rename had happened.
  const std::string temp = temp_path_for(*copied).string();
  auto file_sync = std::find(synced.begin(), synced.end(), temp);
  ASSERT_NE(file_sync, synced.end()) << ::testing::PrintToString(synced);
  auto folder_sync = std::find(file_sync, synced.end(), cache.string());
  EXPECT_NE(folder_sync, synced.end()) << ::testing::PrintToString(synced);
  EXPECT_TRUE(fs::exists(*copied));
  EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace vantrel::db
