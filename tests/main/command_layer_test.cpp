// The media cache folder lookup and the back-end halves of read_media, against a
// real library file and real (sparse) files at the size limit.
#include "main/command_layer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "db/migrate.h"
#include "db/open.h"
#include "db/settings.h"
#include "support/temp_dir.h"

namespace vantrel::main {
namespace {

namespace fs = std::filesystem;

// Runs the cache folder lookup and both halves of read_media against a freshly initialised library
// and files in a temporary folder. open_library throws on failure, because it runs while the
// fixture's members are initialised, where an ASSERT cannot be used. Each test then places files
// in or beside the cache folder, calls the functions with the shared state and compares bytes,
// sizes or error messages. Poisoning the database comes last in a test, since the steps before it
// need a working one.
db::Connection open_library(const fs::path& root) {
  auto conn = db::open_database(root / "vantrel.sqlite3");
  if (!conn) throw std::runtime_error(conn.error().chain());
  if (auto r = db::init_database(conn->get(), root / "media"); !r) throw std::runtime_error(r.error().chain());
  return std::move(*conn);
}

class CommandLayer : public ::testing::Test {
 protected:
  testing::TempDir dir;
  db::AppState state{{}, db::Database(open_library(dir.path())), 0};
  // canonical() throws if the folder does not exist, so this member must stay below state, whose
  // initialiser sets up the library with that folder. The resolved form also lets tests compare it
  // directly with returned paths.
  fs::path cache = fs::canonical(dir.path() / "media");

  // A managed file of `size` bytes; sparse, so 50 MiB costs nothing to make.
  fs::path sized_file(const std::string& uuid, std::uint64_t size) {
    fs::path p = cache / (uuid + ".mp4");
    testing::write_file(p, "head");
    // Growing the file fills it with zeros after "head"; a size of 0 cuts "head" off and leaves an
    // empty file.
    fs::resize_file(p, size);
    return p;
  }
  // The lock is released on return, so the pointer is used without it; that suits tests that run
  // on one thread.
  sqlite3* conn() {
    auto guard = db::lock_database(state);
    return guard->conn();
  }
};

TEST_F(CommandLayer, MediaCacheDir) {
  EXPECT_EQ(media_cache_dir(state), cache);
  // A library that opens but has no cache setting gives its own message, distinct from that of an
  // unusable database.
  ASSERT_TRUE(db::delete_setting(conn(), "cache"));
  auto none = media_cache_dir(state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Cache unavailable");
  state.db.poison_for_testing();
  auto broken = media_cache_dir(state);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Database unavailable");
}

TEST_F(CommandLayer, ReadMediaReturnsTheBytesUpToTheLimit) {
  const fs::path small = cache / "0f8fad5b-d9cb-469f-a165-70867728950e.jpg";
  // The length 6 is given because the data contains a zero byte, at which a string made from the
  // bare literal would end.
  testing::write_file(small, std::string("\x89PNG\0\x01", 6));
  auto bytes = read_media_task(state, small.string());
  ASSERT_TRUE(bytes) << bytes.error().chain();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), std::string("\x89PNG\0\x01", 6));

  // The limit is inclusive: a file of exactly READ_MEDIA_LIMIT bytes is returned whole, and one
  // byte more is refused.
  const fs::path exact = sized_file("11111111-1111-4111-8111-111111111111", READ_MEDIA_LIMIT);
  auto all = read_media_task(state, exact.string());
  ASSERT_TRUE(all) << all.error().chain();
  ASSERT_EQ(all->size(), READ_MEDIA_LIMIT);
  EXPECT_EQ(std::string(all->begin(), all->begin() + 4), "head");

  const fs::path over = sized_file("22222222-2222-4222-8222-222222222222", READ_MEDIA_LIMIT + 1);
  auto refused = read_media_task(state, over.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "File exceeds IPC limit");

  // An empty file is a success with no bytes, not an error.
  const fs::path empty = sized_file("33333333-3333-4333-8333-333333333333", 0);
  auto none = read_media_task(state, empty.string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The link half names the same canonical file and size, and refuses the same file.
  auto link = read_media_link_task(state, exact.string());
  ASSERT_TRUE(link) << link.error().chain();
  EXPECT_EQ(link->path, exact);
  EXPECT_EQ(link->size, READ_MEDIA_LIMIT);
  auto no_link = read_media_link_task(state, over.string());
  ASSERT_FALSE(no_link);
  EXPECT_EQ(no_link.error().message(), "File exceeds IPC limit");
}

TEST_F(CommandLayer, ReadMediaRefusesWhatTheCheckRefuses) {
  const fs::path target = sized_file("44444444-4444-4444-8444-444444444444", 10);
  // The link has a valid name, lies in the cache and points to a valid file, so it is refused for
  // being a link.
  const fs::path link = cache / "55555555-5555-4555-8555-555555555555.mp4";
  fs::create_symlink(target, link);
  const fs::path outside = dir.path() / "66666666-6666-4666-8666-666666666666.mp4";
  testing::write_file(outside, "x");
  // Opening a FIFO for reading normally waits for a writer, so it has to be refused before a
  // blocking open or the test would hang.
  const fs::path fifo = cache / "77777777-7777-4777-8777-777777777777.mp4";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string message;  // empty: any refusal
  };
  // The path with "." leads to the valid target but is not its canonical spelling, and is refused
  // for that. The file beside the cache has a valid name too, yet fails with the message of a
  // lookup that found no row.
  for (const Case& c : {Case{link.string(), "Outside cache"}, Case{fifo.string(), "Outside cache"},
                        Case{(cache / "." / target.filename()).string(), "Outside cache"},
                        Case{outside.string(), "Query returned no rows"},
                        Case{(cache / "notes.txt").string(), ""},  // the UUID parser's message
                        Case{"", "Invalid path"}}) {
    auto r = read_media_task(state, c.path);
    ASSERT_FALSE(r) << c.path;
    // Both halves must refuse with the same message, so the page sees one behaviour whichever way
    // it reads a file.
    auto l = read_media_link_task(state, c.path);
    ASSERT_FALSE(l) << c.path;
    EXPECT_EQ(l.error().message(), r.error().message()) << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.path;
    }
  }

  // The target is a regular ten-byte file in the cache, so the database is the only reason left to
  // refuse it.
  state.db.poison_for_testing();
  auto broken = read_media_task(state, target.string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Database unavailable");
}

}  // namespace
}  // namespace vantrel::main
