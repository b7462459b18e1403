// A real library database in a test's temporary folder, with the schema run.
#pragma once

#include <sqlite3.h>

#include <stdexcept>

#include "db/schema.h"
#include "db/state.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

using TestConnection = db::Connection;

inline TestConnection open_test_database(const TempDir& dir) {
  sqlite3* raw = nullptr;
  std::string file = (dir.path() / "vantrel.sqlite3").string();
  if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(raw);
    throw std::runtime_error("cannot open test database");
  }
  TestConnection conn(raw);
  sqlite3_extended_result_codes(raw, 1);
  if (auto r = db::run_schema(raw); !r) throw std::runtime_error("schema: " + r.error().chain());
  return conn;
}

}  // namespace vantrel::testing
