// The hot folder on temporary folders, through the dispatcher where the page
// would call it and directly for the poller's scans.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/sha256.h"
#include "hotfolder/hot_folder.h"
#include "main/dispatch_fixture.h"

namespace vantrel::hotfolder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HotFolderTest : public testing::DispatchTest {
 protected:
  HotFolderTest() {
    reset_scan_memory_for_testing();
    fs::create_directories(hot_);
  }
  ~HotFolderTest() override { reset_scan_memory_for_testing(); }

  // A file that has settled: written 10 seconds ago.
  fs::path put(const std::string& name, const std::string& bytes, bool settled = true) {
    const fs::path p = hot_ / name;
    testing::write_file(p, bytes);
    if (settled) fs::last_write_time(p, fs::file_time_type::clock::now() - 10s);
    return p;
  }
  void choose_folder() {
    host_.answer_pick_folder(hot_);
    auto r = call("hotFolderPick");
    ASSERT_TRUE(r.has_value()) << r.error().chain();
  }
  // The scans run on a clock of the test's own; a scan by hand "waits" by
  // moving it on (and running `during_wait_`, a copy still going on).
  ScanOptions with_clock(ScanOptions options = {}) {
    options.clock_ms = [this] { return clock_ms_; };
    options.sleep = [this](std::chrono::milliseconds wait) {
      clock_ms_ += wait.count();
      if (during_wait_) during_wait_();
    };
    return options;
  }
  // One scan of the poller, after which the clock moves on by its interval.
  std::int64_t tick(const ScanOptions& options = {}) {
    auto r = scan_hot_folder_with(state(), HOT_FOLDER_SETTLE_MS, with_clock(options));
    clock_ms_ += std::chrono::milliseconds(HOT_FOLDER_POLL_SECS).count();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
    return r ? *r : -1;
  }
  // Two scans of the poller: a file unchanged across both is settled.
  std::int64_t poll(const ScanOptions& options = {}) { return tick(options) + tick(options); }
  std::int64_t scan_by_hand(const ScanOptions& options = {}) {
    auto r = scan_hot_folder_with(state(), 0, with_clock(options));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
    return r ? *r : -1;
  }
  void append(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
  }
  std::int64_t assets() { return count("SELECT COUNT(*) FROM assets"); }

  fs::path hot_ = root() / "hot";
  std::int64_t clock_ms_ = 1'000'000;
  std::function<void()> during_wait_;
};

TEST_F(HotFolderTest, PickImportsTheSettledFilesOnce) {
  put("Clip One.MP4", "video one");
  put("voice.m4a", "audio two");
  put("  .jpg", "picture three");  // a name that is only blanks before the extension
  host_.answer_pick_folder(hot_);
  auto r = call("hotFolderPick");
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ((*r)["imported"], 3);
  EXPECT_EQ((*r)["hotFolder"], fs::canonical(hot_).string());
  EXPECT_FALSE(r->contains("scanError"));

  EXPECT_EQ(text("SELECT value FROM settings WHERE key='hotFolder'"), fs::canonical(hot_).string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM hot_folder_imports"), 3);
  const std::string video_fp = base::sha256_hex("video one");
  EXPECT_EQ(text("SELECT doc->>'contentType' FROM asset_documents WHERE doc->>'workId'=?", video_fp.substr(0, 32)),
            "video");
  EXPECT_EQ(text("SELECT title FROM assets WHERE work_id=?", video_fp.substr(0, 32)), "Clip One");
  EXPECT_EQ(text("SELECT title FROM assets WHERE content_type='image_note'"), "视频号素材");
  EXPECT_EQ(text("SELECT content_hash FROM assets WHERE work_id=?", video_fp.substr(0, 32)), video_fp);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assets WHERE platform='wechat_channels' AND source_scene='hot_folder' "
                  "AND capture_layer='L3_LOCAL_IMPORT' AND is_public_work=0 AND collection_id='wechat_channels-hot'"),
            3);
  EXPECT_EQ(text("SELECT name FROM collections WHERE id='wechat_channels-hot'"), "视频号 · 热目录");
  auto copy = text("SELECT path FROM media WHERE work_id=?", video_fp.substr(0, 32));
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(fs::path(*copy).parent_path(), cache());
  EXPECT_EQ(fs::path(*copy).extension(), ".mp4");
  EXPECT_EQ(testing::read_file(*copy), "video one");

  auto again = call("hotFolderScan");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["imported"], 0);
  EXPECT_EQ(assets(), 3);
}

TEST_F(HotFolderTest, WhatIsNeverImported) {
  choose_folder();
  put(".hidden.mp4", "a");
  put("noextension", "b");
  put("notes.txt", "c");
  put("empty.mp4", "");
  put("clip.avif", "d");
  fs::create_directories(hot_ / "sub");
  testing::write_file(hot_ / "sub" / "inner.mp4", "e");
  testing::write_file(root() / "elsewhere.mp4", "f");
  fs::create_symlink(root() / "elsewhere.mp4", hot_ / "link.mp4");
  fs::create_directories(hot_ / "folder.mp4");
  EXPECT_EQ(poll(), 0);
  EXPECT_EQ((*call("hotFolderScan"))["imported"], 0);
  EXPECT_EQ(assets(), 0);
}

TEST_F(HotFolderTest, SizeLimitIsInclusive) {
  choose_folder();
  put("at-limit.mp4", std::string(10, 'a'));
  put("over-limit.mp4", std::string(11, 'b'));
  EXPECT_EQ(poll(ScanOptions{.max_file_bytes = 10}), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hot_folder_imports WHERE fingerprint=?", base::sha256_hex(std::string(10, 'a'))),
            1);
}

TEST_F(HotFolderTest, SameContentUnderTwoNamesGivesOneAsset) {
  choose_folder();
  put("first.mp4", "same bytes");
  put("second.MOV", "same bytes");
  put("other.mp4", "other bytes");
  EXPECT_EQ(poll(), 2);
  EXPECT_EQ(assets(), 2);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT work_id) FROM assets"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media"), 2);
  // The duplicate is remembered as known: nothing left over in the cache.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache()), fs::directory_iterator()), 2);
  EXPECT_EQ(poll(), 0);
}

// A copy that pauses (a phone, a network share, a recorder) must not be
// imported half-written, whatever modification time the copy gives the file.
TEST_F(HotFolderTest, ThePollerImportsAFileOnlyOnceItHoldsStillAcrossTwoLooks) {
  choose_folder();
  const std::string whole = "first half|second half";
  const fs::path file = put("recording.mp4", whole.substr(0, 10));  // copied with an old time
  EXPECT_EQ(tick(), 0);  // first look
  append(file, whole.substr(10));
  fs::last_write_time(file, fs::file_time_type::clock::now() - 10s);
  EXPECT_EQ(tick(), 0);  // changed since the first look: a new first look
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(assets(), 1);
  EXPECT_EQ(testing::read_file(*text("SELECT path FROM media")), whole);
  EXPECT_EQ(tick(), 0);

  // Two looks less than the settle time apart are not enough.
  put("second.mp4", "other bytes");
  EXPECT_EQ(scan_hot_folder_with(state(), HOT_FOLDER_SETTLE_MS, with_clock()).value_or(-1), 0);
  clock_ms_ += HOT_FOLDER_SETTLE_MS - 1;
  EXPECT_EQ(scan_hot_folder_with(state(), HOT_FOLDER_SETTLE_MS, with_clock()).value_or(-1), 0);
  clock_ms_ += 1;
  EXPECT_EQ(scan_hot_folder_with(state(), HOT_FOLDER_SETTLE_MS, with_clock()).value_or(-1), 1);
}

TEST_F(HotFolderTest, AScanByHandLooksTwiceAndLeavesAFileThatIsStillGrowing) {
  choose_folder();
  const std::string whole = "first half|second half";
  const fs::path file = put("recording.mp4", whole.substr(0, 10));
  during_wait_ = [&] { append(file, whole.substr(10)); };
  EXPECT_EQ(scan_by_hand(), 0);
  EXPECT_EQ(assets(), 0);
  during_wait_ = nullptr;
  EXPECT_EQ(scan_by_hand(), 1);
  EXPECT_EQ(assets(), 1);
  EXPECT_EQ(testing::read_file(*text("SELECT path FROM media")), whole);

  // A file the poller already saw unchanged long enough is taken at once.
  put("seen.mp4", "seen by the poller");
  EXPECT_EQ(tick(), 0);
  during_wait_ = [] { ADD_FAILURE() << "no second look was needed"; };
  EXPECT_EQ(scan_by_hand(), 1);
}

// A writer in another process: writes `first`, tells the test, waits for the
// test's word with the file still open, writes `rest` and closes it.
class PausedWriter {
 public:
  PausedWriter(const fs::path& path, const std::string& first, const std::string& rest) {
    int paused[2];
    int resume[2];
    if (::pipe(paused) != 0 || ::pipe(resume) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(paused[0]);
      ::close(resume[1]);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      char byte = 0;
      const bool ok = fd >= 0 && ::write(fd, first.data(), first.size()) == ssize_t(first.size()) &&
                      ::write(paused[1], &byte, 1) == 1 && ::read(resume[0], &byte, 1) == 1 &&
                      ::write(fd, rest.data(), rest.size()) == ssize_t(rest.size()) && ::close(fd) == 0;
      ::_exit(ok ? 0 : 1);
    }
    ::close(paused[1]);
    ::close(resume[0]);
    resume_ = resume[1];
    char byte = 0;
    if (::read(paused[0], &byte, 1) != 1) throw std::runtime_error("writer did not start");
    ::close(paused[0]);
  }
  ~PausedWriter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Lets the writer finish; true when it wrote everything and closed the file.
  bool finish() {
    const char byte = 1;
    const bool sent = ::write(resume_, &byte, 1) == 1;
    ::close(resume_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return sent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int resume_ = -1;
};

// A copy that pauses with the file open holds still for far longer than the
// settle time: neither the poller nor a scan by hand takes it until the
// writer has closed it, and then it is imported once, whole.
TEST_F(HotFolderTest, AFileStillOpenForWritingWaitsUntilItIsClosed) {
  choose_folder();
  std::string whole;
  for (int i = 0; whole.size() < 87056; ++i) whole += "frame " + std::to_string(i) + "|";
  const std::size_t first = whole.size() * 2 / 5;
  const fs::path file = hot_ / "transfer.mp4";
  PausedWriter writer(file, whole.substr(0, first), whole.substr(first));
  fs::last_write_time(file, fs::file_time_type::clock::now() - 10s);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(poll(), 0);
  EXPECT_EQ(scan_by_hand(), 0);
  EXPECT_EQ(assets(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM hot_folder_imports"), 0);

  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(poll(), 1);
  EXPECT_EQ(poll(), 0);
  EXPECT_EQ(scan_by_hand(), 0);
  EXPECT_EQ(assets(), 1);
  EXPECT_EQ(testing::read_file(*text("SELECT path FROM media")), whole);
}

// A writer that opens the file in the moment the scan holds its lease makes
// the kernel signal the scan's process; that must not end it. Then the file
// is taken once it is whole.
TEST_F(HotFolderTest, AWriterOpeningDuringTheLeaseDoesNotEndTheProgram) {
  choose_folder();
  const fs::path file = put("late.mp4", "first part");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  pid_t writer = -1;
  ScanOptions options;
  options.while_leased = [&](const fs::path&) {
    if (writer > 0) return;
    writer = ::fork();
    if (writer == 0) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);  // waits for the lease to go
      ::_exit(fd >= 0 && ::write(fd, " and more", 9) == 9 && ::close(fd) == 0 ? 0 : 1);
    }
    // The kernel lists the lease as being broken once the writer waits on it.
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (;;) {
      std::ifstream locks("/proc/locks");
      bool breaking = false;
      for (std::string line; std::getline(locks, line);) {
        breaking = breaking || (line.find("BREAKING") != std::string::npos && line.find(inode) != std::string::npos);
      }
      if (breaking) break;
      std::this_thread::sleep_for(1ms);
    }
  };
  poll(options);
  ASSERT_GT(writer, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::last_write_time(file, fs::file_time_type::clock::now() - 10s);
  std::int64_t imported = 0;
  for (int i = 0; i < 3; ++i) imported += poll();
  EXPECT_EQ(assets(), 1);
  EXPECT_EQ(testing::read_file(*text("SELECT path FROM media")), "first part and more");
}

// Where the kernel grants no lease the open descriptors of the user's
// processes decide.
TEST_F(HotFolderTest, WritersSeenInProc) {
  const fs::path file = hot_ / "shared.mp4";
  auto look = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return visible_writer(st);
  };
  {
    PausedWriter writer(file, "part", "rest");
    EXPECT_TRUE(look());
    ASSERT_TRUE(writer.finish());
  }
  EXPECT_FALSE(look());
  const int reader = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(look());
  const int rw = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(rw, 0);
  EXPECT_TRUE(look());
  ::close(rw);
  ::close(reader);
  EXPECT_FALSE(look());
}

TEST_F(HotFolderTest, AFailedFileIsRetriedAfterASuccessfulImportOrTenMinutes) {
  choose_folder();
  put("clip.mp4", "bytes");
  // The copy fails: the cache folder is gone (an unplugged drive).
  exec("UPDATE settings SET value=? WHERE key='cache'", (root() / "gone").string());
  EXPECT_EQ(poll(), 0);
  exec("UPDATE settings SET value=? WHERE key='cache'", cache().string());
  // Nothing changed and nothing succeeded since: left alone.
  EXPECT_EQ(poll(), 0);
  // Another file imports: the drive is evidently back, so the failed one is
  // tried again at the next scan.
  put("other.mp4", "other bytes");
  EXPECT_EQ(poll(), 1);
  EXPECT_EQ(tick(), 1);
  EXPECT_EQ(assets(), 2);

  put("third.mp4", "third bytes");
  exec("UPDATE settings SET value=? WHERE key='cache'", (root() / "gone").string());
  EXPECT_EQ(poll(), 0);
  exec("UPDATE settings SET value=? WHERE key='cache'", cache().string());
  clock_ms_ += HOT_FOLDER_RETRY_MS - 10'000;
  EXPECT_EQ(tick(), 0);
  clock_ms_ += 10'000;
  EXPECT_EQ(tick(), 1);

  // A scan by hand tries a failed file again at once.
  put("fourth.mp4", "fourth bytes");
  exec("UPDATE settings SET value=? WHERE key='cache'", (root() / "gone").string());
  EXPECT_EQ(poll(), 0);
  exec("UPDATE settings SET value=? WHERE key='cache'", cache().string());
  EXPECT_EQ(scan_by_hand(), 1);
}

// A file whose copy does not hold what was fingerprinted (its content changed
// under an unchanged size and time) is not read again at every poll.
TEST_F(HotFolderTest, ACopyThatDoesNotVerifyBacksOff) {
  choose_folder();
  const fs::path file = put("flaky.mp4", "original bytes");
  int reads = 0;
  ScanOptions options;
  options.before_copy = [&](const fs::path& p) {
    if (++reads > 2) return;
    const auto time = fs::last_write_time(p);
    testing::write_file(p, reads == 1 ? "changed bytes!" : "original bytes");
    fs::last_write_time(p, time);
  };
  EXPECT_EQ(poll(options), 0);
  EXPECT_EQ(reads, 1);
  // Backing off: eighty seconds of polls read it once more, not forty times.
  for (int i = 0; i < 40; ++i) tick(options);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(assets(), 0);
  // Each wait is longer than the one before, up to the retry interval.
  clock_ms_ += HOT_FOLDER_RETRY_MS;
  EXPECT_EQ(tick(options), 1);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(testing::read_file(*text("SELECT path FROM media")), "original bytes");
}

TEST_F(HotFolderTest, ChoosingAFolder) {
  // Overlapping the media cache either way, a link, or a file: refused.
  fs::create_directories(cache() / "inside");
  fs::create_symlink(hot_, root() / "hot-link");
  testing::write_file(root() / "file.mp4", "x");
  const struct {
    fs::path folder;
    std::string want;
  } cases[] = {
      {cache(), OVERLAPS_CACHE},
      {cache() / "inside", OVERLAPS_CACHE},
      {root() / "data", OVERLAPS_CACHE},
      {root() / "hot-link", NOT_A_REGULAR_FOLDER},
      {root() / "file.mp4", NOT_A_REGULAR_FOLDER},
  };
  for (const auto& c : cases) {
    host_.answer_pick_folder(c.folder);
    EXPECT_EQ(error_of("hotFolderPick"), c.want) << c.folder;
  }
  EXPECT_FALSE(text("SELECT value FROM settings WHERE key='hotFolder'").has_value());

  // A sibling whose name starts like the cache's is fine.
  fs::create_directories(root() / "data" / "media2");
  host_.answer_pick_folder(root() / "data" / "media2");
  EXPECT_TRUE(call("hotFolderPick").has_value());

  // Cancelled: null, nothing changed.
  auto cancelled = call("hotFolderPick");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_TRUE(cancelled->is_null());
}

TEST_F(HotFolderTest, ScanWithoutFolderOrCache) {
  EXPECT_EQ((*call("hotFolderScan"))["imported"], 0);
  choose_folder();
  put("a.mp4", "bytes");
  fs::rename(hot_, root() / "moved");  // the folder is gone
  EXPECT_EQ((*call("hotFolderScan"))["imported"], 0);
  fs::rename(root() / "moved", hot_);
  exec("DELETE FROM settings WHERE key='cache'");
  EXPECT_EQ(error_of("hotFolderScan"), "Cache unavailable");
  // Picking still stores the folder and tells why the first scan failed.
  host_.answer_pick_folder(hot_);
  auto r = call("hotFolderPick");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["imported"], 0);
  EXPECT_EQ((*r)["scanError"], "Cache unavailable");
}

TEST_F(HotFolderTest, ClearForgetsTheFolder) {
  choose_folder();
  ASSERT_TRUE(call("hotFolderClear").has_value());
  EXPECT_FALSE(text("SELECT value FROM settings WHERE key='hotFolder'").has_value());
  put("a.mp4", "bytes");
  EXPECT_EQ(poll(), 0);
}

TEST(HotFolderHelpers, KindsAndTimes) {
  EXPECT_EQ(content_type_name("mp4"), "video");
  EXPECT_EQ(content_type_name("webm"), "video");
  EXPECT_EQ(content_type_name("wav"), "audio");
  EXPECT_EQ(content_type_name("jpeg"), "image_note");
  EXPECT_EQ(content_type_name("MP4"), std::nullopt);  // callers lower-case first
  EXPECT_EQ(content_type_name(""), std::nullopt);
  EXPECT_EQ(filetime_to_unix_ms({-5, 0}), 0);
  EXPECT_EQ(filetime_to_unix_ms({1, 999999999}), 1999);
}

}  // namespace
}  // namespace vantrel::hotfolder
