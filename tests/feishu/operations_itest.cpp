// The Feishu and update operations through the dispatcher, as the page calls
// them: the settings and the snapshot's view, argument reading, and the test
// build's loopback stand-ins for the open platform and the release feed
// (plain http on 127.0.0.1, named by VANTREL_TEST_FEISHU_ORIGIN and
// VANTREL_TEST_RELEASE_FEED_URL).
#include <gtest/gtest.h>

#include <cstdlib>

#include <httplib.h>

#include "db/settings.h"
#include "fakes/fake_lark_cli.h"
#include "fakes/recording_launcher.h"
#include "fakes/scripted_app_host.h"
#include "feishu/cli_probe.h"
#include "feishu/http_client.h"
#include "feishu/secret_box.h"
#include "main/dispatch.h"
#include "support/app_state_db.h"

namespace vantrel::feishu {
namespace {

using nlohmann::json;

// A plain-HTTP server on 127.0.0.1 answering from a fixed table of routes.
class LoopbackHttp {
 public:
  // The handler is registered for GET, POST and PUT with a catch-all pattern, so the table alone
  // decides the answer. It runs on httplib's own threads. The port is bound before the listening
  // thread starts, so origin() already holds the real port once construction ends.
  explicit LoopbackHttp(std::map<std::string, std::string> routes) : routes_(std::move(routes)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // A request without an Authorization header reads as an empty value, so its entry ends in a
      // space after the path.
      seen_.push_back(req.method + " " + req.path + " " + req.get_header_value("Authorization"));
      auto it = routes_.find(req.method + " " + req.path);
      // An unlisted route still gets a JSON body, but with status 404, so a wrong path shows up as
      // a failed request and not as a hang.
      res.status = it == routes_.end() ? 404 : 200;
      res.set_content(it == routes_.end() ? "{}" : it->second, "application/json");
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits at most about one second (500 times 2 ms) until the server is listening, so that both
    // the first request and the stop() in the destructor meet a running server.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // stop() makes listen_after_bind() return, which lets the join finish. The join must come before
  // the members go, since the handler uses them and destroying a joinable std::thread terminates
  // the process.
  ~LoopbackHttp() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy made under the lock, because a server thread may still be appending.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::map<std::string, std::string> routes_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Runs operations through the real dispatcher over a test database, with the data keys and the CLI
// probe replaced by members of the fixture. Those replacements are plain pointers held outside the
// fixture, so the destructor resets them before the members are destroyed.
class Operations : public ::testing::Test {
 protected:
  Operations() {
    fake.install();
    set_data_keys_for_testing(&keys);
    set_lark_cli_probe_for_testing(&probe);
  }
  ~Operations() override {
    set_lark_cli_probe_for_testing(nullptr);
    set_data_keys_for_testing(nullptr);
  }
  // Turns the dispatcher's reply into JSON and passes an error on unchanged, so tests can compare
  // messages exactly.
  Result<json> call(std::string_view op, const json& args = json::object()) {
    auto reply = main::dispatch_op(db.state(), host, op, args);
    if (!reply) return fail(reply.error());
    return reply->to_json();
  }
  // A call that succeeds gives "<ok>", so an expected refusal that does not happen appears as a
  // readable mismatch.
  std::string error_of(std::string_view op, const json& args = json::object()) {
    auto r = call(op, args);
    return r ? "<ok>" : r.error().message();
  }

  testing::FakeLarkCli fake;
  testing::AppStateDb db;
  testing::ScriptedAppHost host;
  testing::RecordingLauncher launcher;
  // Takes its path from db.root(), so db has to be declared above it; probe depends on fake in the
  // same way.
  DataKeys keys{DataKeys::Config{false, db.root() / "key" / "secret.key", std::chrono::seconds(1)}};
  LarkCliProbe probe{LarkCliProbe::Seams{{}, {}, fake.env()}};
};

TEST_F(Operations, SettingsAndTheSnapshotsView) {
  // The fake tool answers --version with exit code 0, which is what lets the saved view report
  // cliAvailable as true.
  fake.scenario(json::array({{{"argv", {"--version"}}, {"exit", 0}}}));
  auto saved = call("saveFeishuConfig", {{"mode", "https"}, {"baseToken", "bascnAbc1234"},
                                         {"assetTableId", "tblAbc123"}, {"appId", "cli_1"}, {"appSecret", "s"}});
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["cliAvailable"], true);
  EXPECT_EQ((*saved)["hasSecret"], true);
  auto snapshot = call("snapshot");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  // The save's reply and the snapshot must show the same view of the settings, field for field.
  EXPECT_EQ((*snapshot)["feishu"], *saved);

  // A broken row no longer takes the whole snapshot down.
  db.exec("UPDATE settings SET value='{broken' WHERE key='feishu_config'");
  snapshot = call("snapshot");
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ((*snapshot)["feishu"]["baseToken"], "");

  // The mode is compared with its case, so "CLI" is refused although "cli" is valid.
  EXPECT_EQ(error_of("saveFeishuConfig", {{"mode", "CLI"}}), "同步通道仅支持 cli 或 https");
  EXPECT_EQ(error_of("feishuCliResolveUrl"), "Missing url");
  // A url of the wrong type is reported just like an absent one.
  EXPECT_EQ(error_of("openUpdateUrl", {{"url", 5}}), "Missing url");
}

TEST_F(Operations, StatusThroughTheDispatcher) {
  fake.scenario(json::array({{{"argv", {"auth", "status"}}, {"stdout", R"({"identities":{"user":{"status":"ready"}}})"}}}));
  auto status = call("feishuCliStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["userReady"], true);
}

TEST_F(Operations, LoopbackStandInsOfTheTestBuild) {
  // The route keys must match method and path exactly. The record path contains the base token and
  // table id saved below, so changing one means changing the other.
  LoopbackHttp feishu(std::map<std::string, std::string>{{"POST /open-apis/auth/v3/tenant_access_token/internal", R"({"tenant_access_token":"t-1"})"},
                       {"POST /open-apis/bitable/v1/apps/bascnAbc1234/tables/tblAbc123/records",
                        R"({"code":0,"data":{"record":{"record_id":"recA"}}})"}});
  LoopbackHttp feed(std::map<std::string, std::string>{
      {"GET /repos/x/releases/latest",
       R"({"tag_name":"v9.0.0","html_url":"https://github.com/vantrel/vantrel-desktop/releases/tag/v9.0.0"})"}});
  ::setenv("VANTREL_TEST_FEISHU_ORIGIN", feishu.origin().c_str(), 1);
  ::setenv("VANTREL_TEST_RELEASE_FEED_URL", (feed.origin() + "/repos/x/releases/latest").c_str(), 1);
  ASSERT_TRUE(call("saveFeishuConfig", {{"mode", "https"}, {"baseToken", "bascnAbc1234"},
                                        {"assetTableId", "tblAbc123"}, {"appId", "cli_1"}, {"appSecret", "s"}}));
  // One item with empty fields and no comments is enough for one create, which gives the counts
  // checked below.
  auto synced = call("syncFeishu", {{"items", json::array({{{"syncKey", "k"}, {"assetFields", json::object()}}})}});
  auto update = call("checkUpdate", {{"ignored", true}});
  // The surrounding spaces and the upper-case scheme are deliberate: the launcher is expected to
  // receive the trimmed address with "https" in lower case.
  auto opened = call("openUpdateUrl", {{"url", " HTTPS://github.com/vantrel/vantrel-desktop/releases "}});
  ::unsetenv("VANTREL_TEST_FEISHU_ORIGIN");
  ::unsetenv("VANTREL_TEST_RELEASE_FEED_URL");

  // The checks start only after both variables are unset, because a failing ASSERT leaves the test
  // at once and would otherwise leave them set for later tests.
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_EQ(*synced, json({{"created", 1}, {"updated", 0}, {"comments", 0}, {"mode", "https"}}));
  // The last request is the record write, and it carries the token "t-1" handed out by the first
  // route.
  EXPECT_EQ(feishu.seen().back(), "POST /open-apis/bitable/v1/apps/bascnAbc1234/tables/tblAbc123/records Bearer t-1");
  ASSERT_TRUE(update) << update.error().message();
  // The tag "v9.0.0" is reported without its leading "v".
  EXPECT_EQ((*update)["latestVersion"], "9.0.0");
  EXPECT_EQ((*update)["hasUpdate"], true);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(launcher.uris(), std::vector<std::string>{"https://github.com/vantrel/vantrel-desktop/releases"});
}

TEST(LoopbackOverride, OnlyPlainLoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true},  {"http://127.0.0.1", false},      {"https://127.0.0.1:8080", false},
      {"http://localhost:8080", false}, {"http://10.0.0.1:8080", false}, {"http://127.0.0.1:8080/p", false},
  };
  for (const auto& [value, accepted] : cases) {
    ::setenv("VANTREL_TEST_FEISHU_ORIGIN", value, 1);
    EXPECT_EQ(loopback_override("VANTREL_TEST_FEISHU_ORIGIN", false).has_value(), accepted) << value;
  }
  ::unsetenv("VANTREL_TEST_FEISHU_ORIGIN");
}

}  // namespace
}  // namespace vantrel::feishu
