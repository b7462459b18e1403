// Opens a library database file and starts it the way the program does
// (open_database, then init_database with `media` as the default cache
// folder). Shared by the test fixtures and the benchmarks that need a real
// library in a folder of their own. Throws on failure, since a fixture that
// cannot build its database has nothing to test. Header-only, no GoogleTest:
// the executable links vantrel_db.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "db/migrate.h"
#include "db/open.h"
#include "db/state.h"

namespace vantrel::testing {

inline db::Connection open_library(const std::filesystem::path& file, const std::filesystem::path& media) {
  auto conn = db::open_database(file);
  if (!conn) throw std::runtime_error("open_database: " + conn.error().chain());
  if (auto r = db::init_database(conn->get(), media); !r) {
    throw std::runtime_error("init_database: " + r.error().chain());
  }
  return std::move(*conn);
}

}  // namespace vantrel::testing
