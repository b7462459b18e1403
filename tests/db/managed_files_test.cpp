// Managed media files: which paths pass the check, new names, the bounded
// stream copy, the temporary-file guard and an asset's media lookup.
#include "db/managed_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "db/settings.h"
#include "support/library_db.h"

namespace vantrel::db {
namespace {

namespace fs = std::filesystem;
using testing::LibraryDb;
using testing::write_file;

// A UUID in the stored form: lower case, with hyphens and without braces. Most cases below vary
// this name in one respect.
constexpr const char* NAME = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A reader over an in-memory byte string, handing out at most `chunk` bytes a
// call so that the copy loop runs more than once.
ByteReader string_reader(std::string bytes, std::size_t chunk = 7) {
  // The bytes and the position are held by shared pointers, so copies of the returned lambda
  // continue from one common position.
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto pos = std::make_shared<std::size_t>(0);
  return [data, pos, chunk](std::span<std::byte> buffer) -> Result<std::size_t> {
    // The smallest of the three keeps the copy inside both the buffer and the data. With 100 bytes
    // and a chunk of 7, fourteen calls give 7 bytes and one gives 2.
    std::size_t n = std::min({buffer.size(), chunk, data->size() - *pos});
    std::memcpy(buffer.data(), data->data() + *pos, n);
    *pos += n;
    // At the end of the data n is 0, which tells the caller that the stream is finished.
    return n;
  };
}

// Counts the entries directly in the folder, so a temporary file left behind by a failed copy
// shows up too. The folder must exist, or the iterator throws.
std::size_t files_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Builds files that each break one rule, then compares the message, which shows which check
// refused the path. Nearly all of the paths exist, so a refusal cannot be put down to a missing
// file.
TEST(CheckManagedFile, AcceptsOnlyTheStoredFormOfAFileInARegisteredRoot) {
  LibraryDb lib;
  const fs::path root = lib.cache();
  const fs::path good = root / (std::string(NAME) + ".mp4");
  write_file(good, "video");
  write_file(root / (std::string(NAME) + ".jpg"), "pic");
  write_file(root / "0F8FAD5B-D9CB-469F-A165-70867728950E.mp4", "x");
  write_file(root / (std::string(NAME) + ".MP4"), "x");
  write_file(root / (std::string(NAME) + ".avif"), "x");
  write_file(root / "0f8fad5bd9cb469fa16570867728950e.mp4", "x");
  write_file(root / ("{" + std::string(NAME) + "}.mp4"), "x");
  // Registration covers only files directly in the root. A subfolder of it counts as unregistered,
  // just like the folder outside it on the next line.
  write_file(root / "sub" / (std::string(NAME) + ".mp4"), "x");
  write_file(lib.root() / "elsewhere" / (std::string(NAME) + ".mp4"), "x");
  // A folder with a well-formed managed name, to show that a matching name is not enough.
  fs::create_directories(root / "1b4e28ba-2fa1-41d2-883f-0016d3cca427.mp4");
  // A link in the root, named like a managed file, to another managed file.
  fs::create_symlink(good, root / "9b2b1a4c-6c4e-4c1f-8e7e-2a1b3c4d5e6f.mp4");
  // The bytes 0xff and 0xfe never occur in valid UTF-8. This name is only passed to the check, not
  // created on disk.
  const std::string bad_utf8 = std::string("\xff\xfe") + ".mp4";

  struct Case {
    fs::path path;
    const char* message;  // nullptr: passes
  };
  // The paths with "." and "sub/.." lead to the good file but are refused, because a path has to
  // be written exactly as it resolves. Otherwise one file could be stored under several spellings.
  const std::vector<Case> cases = {
      {good, nullptr},
      {root / (std::string(NAME) + ".jpg"), nullptr},
      {root / "0F8FAD5B-D9CB-469F-A165-70867728950E.mp4", "Invalid managed file"},
      {root / (std::string(NAME) + ".MP4"), "Invalid managed file"},
      {root / (std::string(NAME) + ".avif"), "Invalid managed file"},
      {root / NAME, "Invalid managed file"},
      {root / "0f8fad5bd9cb469fa16570867728950e.mp4", "Invalid managed file"},
      {root / ("{" + std::string(NAME) + "}.mp4"), "Invalid managed file"},
      {root / "1b4e28ba-2fa1-41d2-883f-0016d3cca427.mp4", "Outside cache"},
      {root / "9b2b1a4c-6c4e-4c1f-8e7e-2a1b3c4d5e6f.mp4", "Outside cache"},
      {root / "." / (std::string(NAME) + ".mp4"), "Outside cache"},
      {root / "sub" / ".." / (std::string(NAME) + ".mp4"), "Outside cache"},
      {root / "sub" / (std::string(NAME) + ".mp4"), NO_ROW_ERROR},
      {lib.root() / "elsewhere" / (std::string(NAME) + ".mp4"), NO_ROW_ERROR},
      {root / "2c9e3f1a-0000-4000-8000-000000000000.mp4", "No such file or directory"},
      {fs::path(std::string(NAME) + ".mp4"), "Invalid path"},
      {fs::path(), "Invalid path"},
      {root / bad_utf8, "Invalid filename"},
      {root / ".mp4", nullptr},  // message of the UUID parser; only "refused" matters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = check_managed_file(lib.conn(), c.path);
    // A null message means that the path passes, except for the bare ".mp4", which has to be
    // refused with whatever message the parser gives.
    if (c.message == nullptr && c.path.filename() != ".mp4") {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, c.path);
    } else {
      ASSERT_FALSE(r);
      // Skipped for ".mp4", where the refusal alone was checked.
      if (c.message != nullptr) {
        EXPECT_EQ(r.error().message(), c.message);
      }
    }
  }
}

TEST(CheckManagedFile, StemThatIsNoUuidFailsWithTheParsersMessage) {
  LibraryDb lib;
  auto r = check_managed_file(lib.conn(), lib.cache() / "holiday.mp4");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  // The parser's wording is not fixed here. It only has to differ from the message for a name that
  // parses as a UUID but is not in the stored form, such as the upper-case one.
  EXPECT_NE(r.error().message(), "Invalid managed file");
}

TEST(CheckManagedFile, EarlierCacheRootsStayValid) {
  LibraryDb lib;
  const fs::path old_file = lib.cache() / (std::string(NAME) + ".mp4");
  write_file(old_file, "v");
  // The cache now points to another folder, but files stored under the old root must stay usable.
  ASSERT_TRUE(set_cache_root(lib.conn(), lib.root() / "moved"));
  EXPECT_TRUE(check_managed_file(lib.conn(), old_file));
}

TEST(NewManagedFilePath, FreshUuidNameInTheCanonicalFolder) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "a");
  // The folder is given by a detour through "..", so the comparison below shows that the result is
  // built on the resolved folder.
  auto p = new_managed_file_path(dir.path() / "a" / ".." / "a", "webm");
  ASSERT_TRUE(p) << p.error().chain();
  EXPECT_EQ(p->parent_path(), fs::canonical(dir.path() / "a"));
  // The fixed 4 is the version digit of a random UUID.
  EXPECT_TRUE(std::regex_match(p->filename().string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\.webm")));
  EXPECT_NE(*p, *new_managed_file_path(dir.path() / "a", "webm"));
  // Only a name is chosen; creating the file is left to the caller.
  EXPECT_FALSE(fs::exists(*p));

  // The extension has to match the list exactly, in lower case and without a dot.
  for (const char* ext : {"MP4", "avif", "", ".mp4", "part"}) {
    auto r = new_managed_file_path(dir.path(), ext);
    ASSERT_FALSE(r) << ext;
    EXPECT_EQ(r.error().message(), "Unsupported file type");
  }
  // A missing folder is an error and is not created on the way.
  auto missing = new_managed_file_path(dir.path() / "missing", "mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

TEST(StreamToManagedFile, AcceptsOneToLimitBytesAndLeavesNothingOtherwise) {
  testing::TempDir dir;
  const std::uint64_t limit = 100;
  struct Case {
    std::string bytes;
    bool ok;
  };
  // The pair 100 and 101 fixes the border. The copy must notice the one byte too many and may not
  // just stop at the limit and keep a shortened file.
  const std::vector<Case> cases = {
      {std::string(100, 'a'), true},   // exactly the limit
      {std::string(1, 'a'), true},     // one byte
      {std::string(101, 'a'), false},  // limit + 1
      {std::string(5000, 'a'), false},
      {std::string(), false},  // empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    auto r = stream_to_managed_file(string_reader(c.bytes), dir.path(), "mp4", limit);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(testing::read_file(*r), c.bytes);
      // Removes the accepted file so that the count below is 0 in both branches. After a success,
      // anything still in the folder would be a leftover of the copy.
      fs::remove(*r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "Invalid stream length");
    }
    EXPECT_EQ(files_in(dir.path()), 0u);
  }
}

TEST(StreamToManagedFile, ReadErrorsUnboundedLimitAndBadExtensions) {
  testing::TempDir dir;
  int calls = 0;
  // Delivers 10 bytes first and fails on the second call, so the error comes when part of the
  // content has already been read.
  ByteReader failing = [&calls](std::span<std::byte> buffer) -> Result<std::size_t> {
    if (++calls == 1) {
      std::memset(buffer.data(), 'x', 10);
      return 10;
    }
    return fail("connection reset");
  };
  auto r = stream_to_managed_file(failing, dir.path(), "mp4", 1000);
  ASSERT_FALSE(r);
  // The reader's own message, "connection reset", is not passed on; a failed read is reported like
  // a wrong length.
  EXPECT_EQ(r.error().message(), "Invalid stream length");
  EXPECT_EQ(files_in(dir.path()), 0u);

  // With the largest 64-bit value as the limit, limit + 1 would wrap to 0 and refuse everything.
  // The 200000 bytes need at least four reads of up to 65536.
  auto big = stream_to_managed_file(string_reader(std::string(200000, 'b'), 65536), dir.path(), "mkv",
                                    std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(big) << big.error().chain();
  EXPECT_EQ(fs::file_size(*big), 200000u);

  // One byte is within the limit of 10, so only the extension can cause the refusal.
  auto bad = stream_to_managed_file(string_reader("x"), dir.path(), "exe", 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Unsupported file type");
}

TEST(StreamToManagedFile, CopiesFromAFileDescriptor) {
  testing::TempDir dir;
  write_file(dir.path() / "src.bin", std::string(70000, 'z'));
  fs::create_directories(dir.path() / "cache");
  FILE* f = std::fopen((dir.path() / "src.bin").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  auto r = stream_to_managed_file(fd_byte_reader(fileno(f)), dir.path() / "cache", "wav", 70000);
  // Closed only after the copy, because fclose also closes the descriptor that the reader uses.
  std::fclose(f);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(testing::read_file(*r), std::string(70000, 'z'));
}

TEST(TempFileGuard, DeletesUnlessTakenAndIgnoresMissingFiles) {
  testing::TempDir dir;
  const fs::path a = dir.path() / "a.part";
  const fs::path b = dir.path() / "b.part";
  write_file(a, "1");
  write_file(b, "2");
  { TempFileGuard guard(a); }
  EXPECT_FALSE(fs::exists(a));
  {
    TempFileGuard guard(b);
    // take() hands the path over and leaves the guard empty, so its destructor has nothing to
    // delete and b survives the block.
    EXPECT_EQ(guard.take(), b);
    EXPECT_TRUE(guard.path().empty());
  }
  EXPECT_TRUE(fs::exists(b));
  {
    // Adding the second guard may move the first to new storage. A guard that has been moved from
    // must not delete b, or the rename below would throw.
    std::vector<TempFileGuard> guards;
    guards.emplace_back(b);
    guards.emplace_back(dir.path() / "never-existed.part");
    fs::rename(b, dir.path() / "moved.part");  // moved away: the guard finds nothing
  }
  EXPECT_TRUE(fs::exists(dir.path() / "moved.part"));
}

TEST(AssetMediaPath, ChecksTheDocumentsMediaPaths) {
  LibraryDb lib;
  const fs::path p0 = lib.cache() / "11111111-1111-4111-8111-111111111111.jpg";
  const fs::path p1 = lib.cache() / "22222222-2222-4222-8222-222222222222.jpg";
  write_file(p0, "0");
  write_file(p1, "1");
  lib.exec("INSERT INTO collections(id,name,created_at,updated_at) VALUES('c','c','t','t')");
  lib.exec("INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
           "created_at,updated_at) VALUES('note','c','xiaohongshu','w','image_note','single','L1_PASSIVE_INTERCEPT',"
           "'','t','t')");
  // Index 1 is inserted before index 0, so the lookup without an index cannot pass by returning
  // the first row inserted.
  lib.exec("INSERT INTO media VALUES('xiaohongshu','w',1,?)", p1.string());
  lib.exec("INSERT INTO media VALUES('xiaohongshu','w',0,?)", p0.string());

  EXPECT_EQ(asset_media_path(lib.conn(), "note", std::nullopt), p0);
  EXPECT_EQ(asset_media_path(lib.conn(), "note", 1u), p1);
  // The largest value does not fit SQLite's signed 64-bit integers. It has to be refused like the
  // plain missing index 2 and must not wrap to a negative number.
  for (std::uint64_t index : {std::uint64_t{2}, std::numeric_limits<std::uint64_t>::max()}) {
    auto r = asset_media_path(lib.conn(), "note", index);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid column type");
  }
  auto none = asset_media_path(lib.conn(), "missing", std::nullopt);
  ASSERT_FALSE(none);
  // An unknown asset gives another message than a known asset without media at the index.
  EXPECT_EQ(none.error().message(), NO_ROW_ERROR);

  // Detached, with no media path of its own.
  ASSERT_TRUE(put_setting(lib.conn(), "detached:note", "1"));
  // The media rows of the work still exist, but a detached asset no longer falls back on them.
  auto detached = asset_media_path(lib.conn(), "note", std::nullopt);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), "Invalid column type");

  // A stored path that does not pass the check is refused.
  lib.exec("UPDATE assets SET media_local_path='/etc/passwd' WHERE id='note'");
  // The asset is still detached, so its own path is the one looked up, and it has to pass the same
  // check as any managed file.
  auto outside = asset_media_path(lib.conn(), "note", std::nullopt);
  ASSERT_FALSE(outside);
}

}  // namespace
}  // namespace vantrel::db
