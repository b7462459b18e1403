// A real library database in a temporary folder behind an AppState, a
// scripted AppHost and a recording launcher: what a dispatcher test needs to
// call operations the way the page does. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "db/state.h"
#include "fakes/recording_launcher.h"
#include "fakes/scripted_app_host.h"
#include "feishu/cli_probe.h"
#include "main/dispatch.h"
#include "support/app_state_db.h"
#include "support/temp_dir.h"

namespace vantrel::testing {

class DispatchTest : public ::testing::Test {
 protected:
  DispatchTest() {
    // No lark-cli anywhere: the probe answers false without touching $PATH.
    probe_ = std::make_unique<feishu::LarkCliProbe>(feishu::LarkCliProbe::Seams{[] { return std::string(); }, {}});
    feishu::set_lark_cli_probe_for_testing(probe_.get());
  }
  ~DispatchTest() override { feishu::set_lark_cli_probe_for_testing(nullptr); }

  // The reply as a JSON value, or the error's outermost message as the test
  // failure text.
  Result<nlohmann::json> call(std::string_view op, const nlohmann::json& args = nlohmann::json::object()) {
    auto reply = main::dispatch_op(state(), host_, op, args);
    if (!reply) return fail(reply.error());
    return reply->to_json();
  }
  // The error message of a call that must fail.
  std::string error_of(std::string_view op, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = call(op, args);
    EXPECT_FALSE(r.has_value()) << op << " unexpectedly succeeded: " << (r ? r->dump() : "");
    return r ? std::string() : r.error().message();
  }

  // Statements on the connection under the lock.
  template <class... Params>
  void exec(const std::string& sql, const Params&... params) {
    db_.exec(sql, params...);
  }
  template <class... Params>
  std::int64_t count(const std::string& sql, const Params&... params) {
    return db_.count(sql, params...);
  }
  template <class... Params>
  std::optional<std::string> text(const std::string& sql, const Params&... params) {
    return db_.text(sql, params...);
  }

  // A Douyin video asset "a1" whose original is a managed file in the cache;
  // returns the original's path.
  std::filesystem::path add_video_with_original() {
    exec("INSERT INTO collections(id,name,created_at,updated_at) VALUES('c1','C','t','t')");
    std::filesystem::path original = cache() / "6f9619ff-8b86-4011-b42d-00c04fc964ff.mp4";
    write_file(original, "original");
    exec(
        "INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
        "media_local_path,created_at,updated_at) VALUES('a1','c1','douyin','7001','video','search',"
        "'L1_PASSIVE_INTERCEPT','u',?,'t','t')",
        original.string());
    return original;
  }

  db::AppState& state() { return db_.state(); }
  const std::filesystem::path& root() const { return db_.root(); }
  const std::filesystem::path& cache() const { return db_.cache(); }

  ScriptedAppHost host_;
  RecordingLauncher launcher_;
  AppStateDb db_{""};
  std::unique_ptr<feishu::LarkCliProbe> probe_;
};

}  // namespace vantrel::testing
