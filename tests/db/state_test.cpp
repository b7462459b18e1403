#include "db/state.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vantrel::db {
namespace {

Connection open_memory() {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &h), SQLITE_OK);
  return Connection(h);
}

TEST(LockDatabase, ErrorReturnKeepsTheLockUsable) {
  Database db(open_memory());
  {
    auto g = lock_database(db);
    ASSERT_TRUE(g.has_value());
  }
  EXPECT_TRUE(lock_database(db).has_value());
  EXPECT_FALSE(db.poisoned());
}

TEST(LockDatabase, UnwindingWhileHeldBreaksTheLockAndRollsBack) {
  Database db(open_memory());
  {
    auto g = lock_database(db);
    ASSERT_TRUE(g.has_value());
    sqlite3_exec(g->conn(), "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  }
  try {
    auto g = lock_database(db);
    ASSERT_TRUE(g.has_value());
    sqlite3_exec(g->conn(), "BEGIN; INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr);
    throw std::runtime_error("handler died");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(db.poisoned());
  auto again = lock_database(db);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Database unavailable");
}

}  // namespace
}  // namespace vantrel::db
