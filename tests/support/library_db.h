// A real library database in a temporary folder, opened and started the way
// the program does it (open_database, then init_database with the folder's
// "media" sub-folder as the default cache), plus small query helpers for
// tests. Header-only: test executables that include it link vantrel_db.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/sql.h"
#include "support/open_library.h"
#include "support/sql_checks.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

class LibraryDb {
 public:
  LibraryDb() {
    conn_ = open_library(dir_.path() / "vantrel.sqlite3", dir_.path() / "media");
    cache_ = std::filesystem::canonical(dir_.path() / "media");
  }

  sqlite3* conn() const { return conn_.get(); }
  const std::filesystem::path& root() const { return dir_.path(); }
  // The registered (canonical) media cache folder.
  const std::filesystem::path& cache() const { return cache_; }
  db::Connection& connection() { return conn_; }

  // Runs a statement that must succeed.
  template <class... Params>
  void exec(const std::string& sql, const Params&... params) const {
    exec_sql(conn(), sql, params...);
  }
  template <class... Params>
  std::int64_t count(const std::string& sql, const Params&... params) const {
    return count_sql(conn(), sql, params...);
  }
  template <class... Params>
  std::optional<std::string> text(const std::string& sql, const Params&... params) const {
    return text_sql(conn(), sql, params...);
  }

 private:
  TempDir dir_;
  db::Connection conn_;
  std::filesystem::path cache_;
};

}  // namespace vantrel::testing
