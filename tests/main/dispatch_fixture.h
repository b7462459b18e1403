// A real library database in a temporary folder behind an AppState, a
// scripted AppHost and a recording launcher: what a dispatcher test needs to
// call operations the way the page does. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sql.h"
#include "db/state.h"
#include "fakes/recording_launcher.h"
#include "fakes/scripted_app_host.h"
#include "feishu/cli_probe.h"
#include "main/dispatch.h"
#include "support/open_library.h"
#include "support/sql_checks.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    state_.reset(new db::AppState{
        {}, db::Database(open_library(dir_.path() / "data" / "vantrel.sqlite3", dir_.path() / "data" / "media")), 0});
    cache_ = std::filesystem::canonical(dir_.path() / "data" / "media");
    // No lark-cli anywhere: the probe answers false without touching $PATH.
    probe_ = std::make_unique<feishu::LarkCliProbe>(feishu::LarkCliProbe::Seams{[] { return std::string(); }, {}});
    feishu::set_lark_cli_probe_for_testing(probe_.get());
  }
  ~DispatchTest() override { feishu::set_lark_cli_probe_for_testing(nullptr); }

  // The reply as a JSON value, or the error's outermost message as the test
  // failure text.
  Result<nlohmann::json> call(std::string_view op, const nlohmann::json& args = nlohmann::json::object()) {
    auto reply = main::dispatch_op(*state_, host_, op, args);
    if (!reply) return fail(reply.error());
    return reply->to_json();
  }
  // The error message of a call that must fail.
  std::string error_of(std::string_view op, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = call(op, args);
    EXPECT_FALSE(r.has_value()) << op << " unexpectedly succeeded: " << (r ? r->dump() : "");
    return r ? std::string() : r.error().message();
  }

  // Runs a statement on the connection under the lock.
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

  db::AppState& state() { return *state_; }
  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& cache() const { return cache_; }

  TempDir dir_;
  ScriptedAppHost host_;
  RecordingLauncher launcher_;
  std::unique_ptr<db::AppState> state_;
  std::unique_ptr<feishu::LarkCliProbe> probe_;
  std::filesystem::path cache_;
};

}  // namespace vantrel::testing
