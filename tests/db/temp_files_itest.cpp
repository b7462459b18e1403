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
  // ...a start an hour later removes it.
  fs::last_write_time(cache / left[0], fs::file_time_type::clock::now() - STALE_TEMP_AGE - std::chrono::minutes(1));
  ASSERT_TRUE(init_database(lib.conn(), lib.cache()));
  EXPECT_TRUE(entries(cache).empty());
}

TEST(FilesEnteringTheCache, StartUpRemovesOnlyOldTemporaryNamesOfThisProgram) {
  LibraryDb lib;
  const fs::path cache = lib.cache();
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Entry {
    std::string name;
    bool folder;
    bool old;
    bool removed;
  };
  const Entry table[] = {
      {uuid + ".part", false, true, true},
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427.part", false, false, false},  // young: may still be written
      {".frames-" + uuid, true, true, true},
      {".frames-1b4e28ba-2fa1-41d2-883f-0016d3cca427", true, false, false},
      {uuid + ".mp4", false, true, false},  // a managed name is never a temporary one
      {"0F8FAD5B-D9CB-469F-A165-70867728950E.part", false, true, false},
      {"notes.part", false, true, false},
      {uuid + ".mp4.part", false, true, false},
      {".frames-notes", true, true, false},
      {uuid + ".part.d", true, true, false},  // a folder under a file's temporary name
  };
  for (const Entry& e : table) {
    const fs::path p = cache / e.name;
    if (e.folder) {
      fs::create_directory(p);
      testing::write_file(p / "x-0.jpg", "jpeg");
    } else {
      testing::write_file(p, "bytes");
    }
    if (e.old) fs::last_write_time(p, old);
  }
  // An old temporary name in an earlier cache root goes as well.
  const fs::path earlier = fs::canonical(lib.cache()).parent_path() / "earlier";
  fs::create_directories(earlier);
  ASSERT_TRUE(set_cache_root(lib.conn(), earlier));
  ASSERT_TRUE(set_cache_root(lib.conn(), cache));
  testing::write_file(earlier / (uuid + ".part"), "bytes");
  fs::last_write_time(earlier / (uuid + ".part"), old);

  ASSERT_TRUE(init_database(lib.conn(), lib.cache()));
  for (const Entry& e : table) EXPECT_EQ(!fs::exists(cache / e.name), e.removed) << e.name;
  EXPECT_FALSE(fs::exists(earlier / (uuid + ".part")));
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
