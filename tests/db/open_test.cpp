// open_database: a private data root and database file, and the
// connection's properties.
#include "db/open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "db/migrate.h"
#include "db/sql.h"
#include "support/temp_dir.h"

namespace vantrel::db {
namespace {

namespace fs = std::filesystem;

// Returns the permission bits together with the set-id and sticky bits. A failed stat is reported
// without ending the test and gives 0, since st starts zeroed, and 0 equals none of the modes
// expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(OpenDatabase, MakesAPrivateRootAndFile) {
  vantrel::testing::TempDir dir;
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the caller's umask
  const fs::path root = dir.path() / "share" / "Vantrel";
  // Two folder levels, share and Vantrel, are absent at this point, so the call has to create
  // both.
  auto conn = open_database(root / DATABASE_FILE_NAME);
  ::umask(old_umask);
  // The umask belongs to the whole process, so it is put back before this assertion, which can
  // leave the test early.
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  EXPECT_EQ(mode_of(dir.path() / "share"), 0700u);
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / DATABASE_FILE_NAME), 0600u);
  // The -wal and -shm files exist only in WAL mode while a connection is open, so conn must stay
  // alive for the checks below.
  ASSERT_TRUE(init_database(conn->get(), root / "media").has_value());
  // The journal files take the database file's mode.
  EXPECT_EQ(mode_of(root / "vantrel.sqlite3-wal"), 0600u);
  EXPECT_EQ(mode_of(root / "vantrel.sqlite3-shm"), 0600u);
}

TEST(OpenDatabase, ExistingRootKeepsItsModeAndFileItsRows) {
  vantrel::testing::TempDir dir;
  // 0750 differs from the 0700 a newly made root gets, so a reset of the mode would show.
  fs::permissions(dir.path(), fs::perms(0750));
  {
    // The inner scope closes this connection before the file is opened again.
    auto conn = open_database(dir.path() / DATABASE_FILE_NAME);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(execute(conn->get(), "CREATE TABLE t(x)").has_value());
    ASSERT_TRUE(execute(conn->get(), "INSERT INTO t VALUES(1)").has_value());
  }
  auto again = open_database(dir.path() / DATABASE_FILE_NAME);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(mode_of(dir.path()), 0750u);
  EXPECT_EQ(*query_optional_int64(again->get(), "SELECT x FROM t"), std::optional<std::int64_t>(1));
}

TEST(OpenDatabase, RefusesBadPaths) {
  vantrel::testing::TempDir dir;
  // The byte 0xFF occurs in no valid UTF-8 text.
  auto not_utf8 = open_database(dir.path() / std::string("d\xFF") / DATABASE_FILE_NAME);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().message(), "Database path is not valid UTF-8");
  // The refusal has to come before the first folder is made.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  vantrel::testing::write_file(dir.path() / "file", "x");
  // Here the parent is a regular file; in the next case the database path itself is a folder.
  EXPECT_FALSE(open_database(dir.path() / "file" / DATABASE_FILE_NAME).has_value());
  fs::create_directory(dir.path() / "dir.sqlite3");
  EXPECT_FALSE(open_database(dir.path() / "dir.sqlite3").has_value());
}

TEST(OpenDatabase, ConnectionHasNoOwnMutexAndExtendedCodes) {
  vantrel::testing::TempDir dir;
  auto conn = open_database(dir.path() / DATABASE_FILE_NAME);
  ASSERT_TRUE(conn.has_value());
  // SQLite returns a null mutex for a connection that is not serialized, so callers must not use
  // one connection from two threads at once.
  EXPECT_EQ(sqlite3_db_mutex(conn->get()), nullptr);
  ASSERT_EQ(sqlite3_exec(conn->get(), "CREATE TABLE t(x PRIMARY KEY); INSERT INTO t VALUES(1)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // Without extended codes this would be the plain SQLITE_CONSTRAINT, 19, instead of 1555, which
  // is 19 + 6 * 256.
  EXPECT_EQ(sqlite3_exec(conn->get(), "INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr),
            SQLITE_CONSTRAINT_PRIMARYKEY);
}

}  // namespace
}  // namespace vantrel::db
