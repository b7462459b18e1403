// The settings store and the media cache root on a real file.
#include "db/settings.h"

#include <gtest/gtest.h>

#include "schema_fixture.h"

namespace vantrel::db {
namespace {

namespace fs = std::filesystem;
using testing::count;
using testing::exec;
using testing::SchemaDb;
using testing::text;

// A read has two layers: the outer result says whether the query ran, the inner optional whether
// the key has a row. One key goes from no row to an empty value, a replacement and a deletion,
// each step relying on the one before.
TEST(Settings, AbsentEmptyReplacedAndDeleted) {
  SchemaDb t;
  auto absent = get_setting(t.db(), "autoDelete");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  ASSERT_TRUE(put_setting(t.db(), "autoDelete", "").has_value());
  // The fallback text differs from an empty string, so this tells a stored empty value from a
  // missing row.
  EXPECT_EQ(get_setting(t.db(), "autoDelete")->value_or("<absent>"), "");
  ASSERT_TRUE(put_setting(t.db(), "autoDelete", "true").has_value());
  EXPECT_EQ(get_setting(t.db(), "autoDelete")->value_or("<absent>"), "true");
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM settings WHERE key='autoDelete'"), 1);
  ASSERT_TRUE(delete_setting(t.db(), "autoDelete").has_value());
  EXPECT_FALSE(get_setting(t.db(), "autoDelete")->has_value());
  // Deleting a key that is already gone still counts as success.
  EXPECT_TRUE(delete_setting(t.db(), "autoDelete").has_value());
  EXPECT_EQ(detached_setting_key("a1"), "detached:a1");
}

TEST(CacheRoot, OverlapWithTheHotFolderIsRefusedInEitherDirection) {
  SchemaDb t;
  const fs::path base = t.dir().path() / "space";
  const fs::path hot = base / "hot";
  fs::create_directories(hot);
  fs::create_directory_symlink(hot, base / "hot-link");
  // The hot folder is stored by its symlink while the cases use the real path, so a plain
  // comparison of the two texts would find no overlap.
  ASSERT_TRUE(put_setting(t.db(), "hotFolder", (base / "hot-link").string()).has_value());
  const std::string cache_before = *text(t.db(), "SELECT value FROM settings WHERE key='cache'");
  const auto roots_before = count(t.db(), "SELECT COUNT(*) FROM cache_roots");

  struct Case {
    fs::path folder;
    bool accepted;
  } cases[] = {
      {hot, false},
      {hot / "inside" / "deeper", false},
      {base, false},
      {base / "hot" / ".." / "hot", false},
      {base / "hot2", true},  // a sibling whose name begins with the hot folder's
      {base / "other", true},
  };
  // Refused cases must come before accepted ones: the first accepted folder changes both the cache
  // setting and the root count, and the values read beforehand no longer apply.
  for (const auto& c : cases) {
    auto r = set_cache_root(t.db(), c.folder);
    EXPECT_EQ(r.has_value(), c.accepted) << c.folder;
    // A failed EXPECT does not stop the loop, so the error is read only when there is one.
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error().message(), CACHE_OVERLAPS_HOT_FOLDER) << c.folder;
      EXPECT_EQ(*text(t.db(), "SELECT value FROM settings WHERE key='cache'"), cache_before);
      EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM cache_roots"), roots_before);
    }
  }
  // Both accepted folders stay registered; the last one is the cache.
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM cache_roots"), roots_before + 2);
  EXPECT_EQ(*text(t.db(), "SELECT value FROM settings WHERE key='cache'"), (base / "other").string());
}

TEST(CacheRoot, CreatesCanonicalisesAndIgnoresAGoneHotFolder) {
  SchemaDb t;
  // Nothing creates this folder, so the overlap check meets a stored path that cannot be resolved.
  ASSERT_TRUE(put_setting(t.db(), "hotFolder", (t.dir().path() / "gone").string()).has_value());
  const fs::path real = t.dir().path() / "a" / "b" / "cache";
  // The parents "a" and "b" do not exist yet either, so the call has to make the whole chain.
  ASSERT_TRUE(set_cache_root(t.db(), real).has_value());
  EXPECT_TRUE(fs::is_directory(real));
  fs::create_directory_symlink(real, t.dir().path() / "link");
  ASSERT_TRUE(set_cache_root(t.db(), t.dir().path() / "link" / ".").has_value());
  EXPECT_EQ(*text(t.db(), "SELECT value FROM settings WHERE key='cache'"), fs::canonical(real).string());
  // One root for the folder, however it was named.
  auto roots = query_list(t.db(), "SELECT path FROM cache_roots ORDER BY path",
                          [](const Statement& s) { return s.column_text(0); });
  ASSERT_TRUE(roots.has_value());
  // The fixture's media folder is the root registered from the start; the two calls above add just
  // one more.
  EXPECT_EQ(*roots, (std::vector<std::string>{fs::canonical(real).string(), fs::canonical(t.media_dir()).string()}));
}

TEST(CacheRoot, FolderThatCannotBeMadeOrIsNotUtf8StoresNothing) {
  SchemaDb t;
  const std::string cache_before = *text(t.db(), "SELECT value FROM settings WHERE key='cache'");
  const auto roots_before = count(t.db(), "SELECT COUNT(*) FROM cache_roots");
  const fs::path file = t.dir().path() / "plain-file";
  vantrel::testing::write_file(file, "x");

  // The byte E9 opens a three-byte UTF-8 sequence, but nothing follows it, so the name is not
  // valid UTF-8.
  auto not_utf8 = set_cache_root(t.db(), t.dir().path() / std::string("caf\xE9"));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().message(), CACHE_PATH_NOT_UTF8);
  EXPECT_FALSE(set_cache_root(t.db(), file).has_value());
  // A folder cannot be made below a plain file, so this fails as the file itself does.
  EXPECT_FALSE(set_cache_root(t.db(), file / "sub").has_value());

  EXPECT_EQ(*text(t.db(), "SELECT value FROM settings WHERE key='cache'"), cache_before);
  EXPECT_EQ(count(t.db(), "SELECT COUNT(*) FROM cache_roots"), roots_before);
}

}  // namespace
}  // namespace vantrel::db
