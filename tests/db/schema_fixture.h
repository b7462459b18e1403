// A library database on a real file in a fresh temporary folder, brought to
// the current schema by init_database, with small helpers to run SQL.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/migrate.h"
#include "db/open.h"
#include "db/sql.h"
#include "support/open_library.h"
#include "support/temp_dir.h"

namespace vantrel::db::testing {

// Owns a temporary folder and one connection to a file inside it. With init false the file is
// opened without the schema, so a test can create tables first and then call init().
class SchemaDb {
 public:
  // Opens <temp>/data/vantrel.sqlite3; runs init_database when `init`.
  explicit SchemaDb(bool init = true) {
    if (init) {
      conn_ = vantrel::testing::open_library(db_path(), media_dir());
    } else {
      reopen();
    }
  }

  // The pointer is borrowed from conn_ and is dead after reopen(), so fetch it again instead of
  // keeping it.
  sqlite3* db() const { return conn_.get(); }
  std::filesystem::path root() const { return dir_.path() / "data"; }
  std::filesystem::path db_path() const { return root() / DATABASE_FILE_NAME; }
  std::filesystem::path media_dir() const { return root() / "media"; }
  const vantrel::testing::TempDir& dir() const { return dir_; }

  Result<void> init() { return init_database(conn_.get(), media_dir()); }
  void reopen() {
    // The old connection is released before the file is opened again, so the two never overlap, as
    // in a real restart.
    conn_ = Connection();
    auto opened = open_database(db_path());
    // An ASSERT here would only leave reopen() and let the caller go on with an empty connection;
    // the throw stops the test.
    if (!opened) throw std::runtime_error("open_database: " + opened.error().chain());
    conn_ = std::move(*opened);
  }

 private:
  // Must stay declared before conn_: members are destroyed in reverse order, so the connection
  // closes before its folder goes.
  vantrel::testing::TempDir dir_;
  Connection conn_;
};

// Runs a script; the test fails (non-fatally) with SQLite's message.
inline void exec(sqlite3* db, const std::string& sql) {
  auto r = execute_script(db, sql);
  EXPECT_TRUE(r.has_value()) << sql << "\n-> " << (r ? "" : r.error().message());
}

// Gives -1 on failure, a value that no COUNT returns, so the caller's comparison fails too.
inline std::int64_t count(sqlite3* db, const std::string& sql) {
  auto r = query_one(db, sql, [](const Statement& s) { return s.column_int64(0); });
  EXPECT_TRUE(r.has_value()) << sql << "\n-> " << (r ? "" : r.error().message());
  return r ? *r : -1;
}

// A missing row, a NULL column and a failed query all give nullopt; only the failed query also
// fails the test. Callers that dereference the result need a row with a value.
inline std::optional<std::string> text(sqlite3* db, const std::string& sql) {
  auto r = query_optional(db, sql, [](const Statement& s) { return s.column_optional_text(0); });
  EXPECT_TRUE(r.has_value()) << sql << "\n-> " << (r ? "" : r.error().message());
  if (!r || !*r) return std::nullopt;
  return **r;
}

// The defaults describe one valid video asset, so a test names only what matters to it. Two rows
// with the default collection and work would collide, so a second asset needs another of either.
// Designated initializers must follow the order of these fields.
struct AssetRow {
  std::string id;
  std::string collection = "c1";
  std::string platform = "douyin";
  std::string work_id = "w1";
  std::string content_type = "video";
  std::string layer = "L1_PASSIVE_INTERCEPT";
  std::string url = "";
  std::string status = "queued";
  std::optional<std::string> media_local_path = std::nullopt;
  std::optional<std::string> audio_local_path = std::nullopt;
  std::string candidates = "[]";
};

// Inserts a collection (if missing) and an asset with the given columns.
inline void insert_asset(sqlite3* db, const AssetRow& a) {
  // The collection's id doubles as its name. If it exists already, its first platform stays.
  auto c = execute(db, "INSERT OR IGNORE INTO collections(id,name,platform,created_at,updated_at) VALUES(?,?,?,'t','t')",
                   a.collection, a.collection, a.platform);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // The fixed scene 'single' and both times 't0' reappear in the document tests, so change them
  // together.
  auto r = execute(db,
                   "INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
                   "status,media_local_path,audio_local_path,media_candidates_json,created_at,updated_at) "
                   "VALUES(?,?,?,?,?,'single',?,?,?,?,?,?,'t0','t0')",
                   a.id, a.collection, a.platform, a.work_id, a.content_type, a.layer, a.url, a.status,
                   a.media_local_path, a.audio_local_path, a.candidates);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

}  // namespace vantrel::db::testing
