// A real library database in a temporary folder behind an AppState, the way
// the program holds it, for tests of operations that take the lock
// themselves. The default media cache is the folder's "media" sub-folder.
// Header-only: the test executable links vantrel_db.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "db/sql.h"
#include "db/state.h"
#include "support/open_library.h"
#include "support/sql_checks.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

class AppStateDb {
 public:
  explicit AppStateDb(std::filesystem::path ffmpeg = "/usr/bin/ffmpeg") {
    state_.reset(new db::AppState{
        std::move(ffmpeg),
        db::Database(open_library(dir_.path() / "data" / "vantrel.sqlite3", dir_.path() / "data" / "media")), 0});
    cache_ = std::filesystem::canonical(dir_.path() / "data" / "media");
  }

  db::AppState& state() { return *state_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& cache() const { return cache_; }

  template <class... Params>
  void exec(const std::string& sql, const Params&... params) {
    auto guard = db::lock_database(*state_);
    ASSERT_TRUE(guard);
    exec_sql(guard->conn(), sql, params...);
  }
  template <class... Params>
  std::int64_t count(const std::string& sql, const Params&... params) {
    auto guard = db::lock_database(*state_);
    EXPECT_TRUE(guard);
    if (!guard) return -1;
    return count_sql(guard->conn(), sql, params...);
  }
  template <class... Params>
  std::optional<std::string> text(const std::string& sql, const Params&... params) {
    auto guard = db::lock_database(*state_);
    EXPECT_TRUE(guard);
    if (!guard) return std::nullopt;
    return text_sql(guard->conn(), sql, params...);
  }

  // Adds an asset (and its collection) with the given media candidates JSON
  // text; returns its id.
  std::string add_asset(const std::string& id, const std::string& platform, const std::string& work_id,
                        const std::string& content_type, const std::string& candidates_json = "[]",
                        std::optional<std::string> cover_url = std::nullopt, const std::string& status = "queued") {
    exec("INSERT OR IGNORE INTO collections(id,name,created_at,updated_at) VALUES('c1','c','t','t')");
    exec("INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
         "cover_url,media_candidates_json,status,created_at,updated_at) "
         "VALUES(?,?,?,?,?,'single','L1_PASSIVE_INTERCEPT','https://example.invalid/w',?,?,?,'t','t')",
         id, std::string("c1"), platform, work_id, content_type, cover_url, candidates_json, status);
    return id;
  }

  // Number of entries directly inside the cache folder.
  std::size_t cache_entries() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(cache_)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::unique_ptr<db::AppState> state_;
  std::filesystem::path cache_;
};

}  // namespace vantrel::testing
