// Small statement helpers for test fixtures: run a statement that must
// succeed, read one count, read one optional text. A failing statement fails
// the test with the statement and SQLite's message. The fixtures that hold
// their connection behind an AppState take the lock and call these.
// Header-only: the test executable links vantrel_db.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "db/sql.h"

namespace vantrel::testing {

template <class... Params>
void exec_sql(sqlite3* conn, const std::string& sql, const Params&... params) {
  auto r = db::execute(conn, sql, params...);
  ASSERT_TRUE(r) << sql << ": " << r.error().chain();
}

// The first column of the one row as an integer; -1 after a failure.
template <class... Params>
std::int64_t count_sql(sqlite3* conn, const std::string& sql, const Params&... params) {
  auto r = db::query_one(conn, sql, [](const db::Statement& s) { return s.column_int64(0); }, params...);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().chain());
  return r ? *r : -1;
}

// The first column of the first row as text; nullopt for no row, NULL or a
// failure.
template <class... Params>
std::optional<std::string> text_sql(sqlite3* conn, const std::string& sql, const Params&... params) {
  auto r = db::query_optional(conn, sql, [](const db::Statement& s) { return s.column_optional_text(0); }, params...);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().chain());
  if (!r || !*r) return std::nullopt;
  return **r;
}

}  // namespace vantrel::testing
