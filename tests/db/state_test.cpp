// The database lock: an error return leaves it usable; a thread unwinding
// while it holds the lock breaks it for good and rolls back what was open.
#include "db/state.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db/open.h"
#include "support/temp_dir.h"

namespace vantrel::db {
namespace {

Connection open_file(const std::filesystem::path& path) {
  auto conn = open_database(path);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().chain());
  return conn ? std::move(*conn) : Connection();
}

int exec(sqlite3* conn, const char* sql) { return sqlite3_exec(conn, sql, nullptr, nullptr, nullptr); }

// Holds the lock with a transaction open and fails by returning an error.
Result<void> failing_handler(Database& db) {
  auto g = lock_database(db);
  if (!g) return fail(g.error());
  exec(g->conn(), "BEGIN; INSERT INTO t VALUES(1)");
  exec(g->conn(), "ROLLBACK");
  return fail("handler refused");
}

// Takes and drops the lock while an exception is on its way out: the guard
// was made during the unwinding, so it is not what is being unwound.
struct LocksWhileUnwinding {
  Database& db;
  ~LocksWhileUnwinding() {
    auto g = lock_database(db);
    EXPECT_TRUE(g.has_value());
  }
};

TEST(LockDatabase, ErrorReturnKeepsTheLockUsable) {
  testing::TempDir dir;
  Database db(open_file(dir / "state.sqlite3"));
  {
    auto g = lock_database(db);
    ASSERT_TRUE(g.has_value());
    ASSERT_EQ(exec(g->conn(), "CREATE TABLE t(x)"), SQLITE_OK);
  }

  auto r = failing_handler(db);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "handler refused");
  EXPECT_FALSE(db.poisoned());

  // Exceptions that never pass the guard's own scope do not break it either:
  // one thrown and caught while the lock is held, one being handled while
  // the lock is taken in a catch block, and one unwinding past a destructor
  // that takes and drops the lock.
  {
    auto g = lock_database(db);
    ASSERT_TRUE(g.has_value());
    try {
      throw std::runtime_error("caught inside");
    } catch (const std::runtime_error&) {
    }
  }
  try {
    throw std::runtime_error("being handled");
  } catch (const std::runtime_error&) {
    auto g = lock_database(db);
    EXPECT_TRUE(g.has_value());
  }
  try {
    LocksWhileUnwinding locker{db};
    throw std::runtime_error("unwinding past the locker");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(db.poisoned());

  auto g = lock_database(db);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(exec(g->conn(), "INSERT INTO t VALUES(2)"), SQLITE_OK);
}

TEST(LockDatabase, UnwindingWhileHeldBreaksTheLockAndRollsBack) {
  testing::TempDir dir;
  const auto file = dir / "state.sqlite3";
  Database db(open_file(file));
  {
    auto g = lock_database(db);
    ASSERT_TRUE(g.has_value());
    ASSERT_EQ(exec(g->conn(), "CREATE TABLE t(x)"), SQLITE_OK);
  }
  try {
    auto g = lock_database(db);
    ASSERT_TRUE(g.has_value());
    ASSERT_EQ(exec(g->conn(), "BEGIN IMMEDIATE; INSERT INTO t VALUES(1)"), SQLITE_OK);
    throw std::runtime_error("handler died");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(db.poisoned());
  auto again = lock_database(db);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Database unavailable");

  // The transaction was rolled back: the broken connection holds no write
  // lock, so another connection to the file can write at once, and the row
  // never became part of the file.
  Connection other = open_file(file);
  sqlite3_busy_timeout(other.get(), 0);
  EXPECT_EQ(exec(other.get(), "BEGIN IMMEDIATE"), SQLITE_OK) << sqlite3_errmsg(other.get());
  EXPECT_EQ(exec(other.get(), "ROLLBACK"), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(other.get(), "SELECT count(*) FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
  sqlite3_finalize(stmt);
}

}  // namespace
}  // namespace vantrel::db
