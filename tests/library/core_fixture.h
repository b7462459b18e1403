// A real library database behind an AppState (opened and started as the
// program does it), with helpers for the core operation tests: asset
// documents, running a body the way the dispatcher's stage 2 does (one
// transaction, rolled back on failure), and small queries. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sql.h"
#include "db/state.h"
#include "support/open_library.h"
#include "support/sql_checks.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

class CoreDb {
 public:
  CoreDb() {
    auto conn = open_library(dir_.path() / "data" / "vantrel.sqlite3", dir_.path() / "data" / "media");
    raw_ = conn.get();
    state_.reset(new db::AppState{{}, db::Database(std::move(conn)), 47321});
    cache_ = std::filesystem::canonical(dir_.path() / "data" / "media");
  }

  // The connection, for tests that run statements while nothing else holds
  // the lock.
  sqlite3* conn() const { return raw_; }
  db::AppState& state() { return *state_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& cache() const { return cache_; }

  // Runs `body` inside one deferred transaction that commits on success and
  // rolls back on failure, as the dispatcher runs a stage-2 operation.
  template <class Body>
  auto in_transaction(Body&& body) -> decltype(body(static_cast<sqlite3*>(nullptr))) {
    auto tx = db::Transaction::begin(raw_);
    if (!tx) return std::unexpected(tx.error());
    auto result = body(raw_);
    if (!result) return result;  // the transaction rolls back when dropped
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return result;
  }

  template <class... Params>
  void exec(const std::string& sql, const Params&... params) const {
    exec_sql(raw_, sql, params...);
  }
  template <class... Params>
  std::int64_t count(const std::string& sql, const Params&... params) const {
    return count_sql(raw_, sql, params...);
  }
  template <class... Params>
  std::optional<std::string> text(const std::string& sql, const Params&... params) const {
    return text_sql(raw_, sql, params...);
  }

 private:
  TempDir dir_;
  std::unique_ptr<db::AppState> state_;
  sqlite3* raw_ = nullptr;
  std::filesystem::path cache_;
};

// A captured asset document of the kind the page's normaliser builds.
inline nlohmann::json asset_doc(const std::string& id, const std::string& platform, const std::string& work_id,
                                const std::string& title = "") {
  return nlohmann::json{{"id", id},
                        {"collectionId", "c-" + platform},
                        {"platform", platform},
                        {"workId", work_id},
                        {"isPublicWork", true},
                        {"contentType", "video"},
                        {"sourceScene", "search"},
                        {"captureLayer", "L1_PASSIVE_INTERCEPT"},
                        {"title", title}};
}

}  // namespace vantrel::testing
