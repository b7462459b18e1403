// The App Secret's data key in a real gnome-keyring whose keyring is locked
// and whose unlock prompt never answers (tests/fakes/stuck_prompter owns the
// prompter's bus name). The ctest entry keyring_locked sets that up with
// run_locked_keyring.sh and runs these with VANTREL_LOCKED_KEYRING_PROMPTS
// naming the prompter's log (one line "begin" per prompt).
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "feishu/config_view.h"
#include "feishu/secret_box.h"
#include "main/dispatch_fixture.h"

namespace vantrel::feishu {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Far above what a snapshot takes even on a busy machine, far below the time
// a prompt is waited for. (While the prompt hangs, the snapshots are also
// seen to end before the save that waits on it.)
constexpr auto SNAPSHOT_BOUND = std::chrono::seconds(3);
constexpr auto UNLOCK_TIMEOUT = std::chrono::seconds(8);

const char* prompt_log() { return std::getenv("VANTREL_LOCKED_KEYRING_PROMPTS"); }

int prompts_shown() {
  std::ifstream in(prompt_log());
  int begun = 0;
  for (std::string line; std::getline(in, line);) begun += line == "begin";
  return begun;
}

// Locks the default keyring the way a desktop session that logged in
// without a password leaves it. Through a connection of its own, as another
// program would: the program's shared one keeps nothing of this.
void lock_default_keyring() {
  GError* error = nullptr;
  SecretService* service =
      secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default keyring");
  GList one{collection, nullptr, nullptr};
  secret_service_lock_sync(service, &one, nullptr, nullptr, &error);
  ASSERT_EQ(error, nullptr) << error->message;
  g_object_unref(collection);
  g_object_unref(service);
}

class LockedKeyring : public testing::DispatchTest {
 protected:
  void SetUp() override {
    if (prompt_log() == nullptr) GTEST_SKIP() << "needs run_locked_keyring.sh (a keyring with a stuck prompter)";
  }
  ~LockedKeyring() override { set_data_keys_for_testing(nullptr); }

  // A new run of the program: nothing read from the keyring yet.
  void new_run() {
    keys_ = std::make_unique<DataKeys>(
        DataKeys::Config{true, root() / "config" / "secret.key", std::chrono::seconds(2), UNLOCK_TIMEOUT});
    set_data_keys_for_testing(keys_.get());
  }

  // Calls `op` and returns its result with the time it took.
  std::pair<Result<json>, Clock::duration> timed(std::string_view op, const json& args = json::object()) {
    const auto start = Clock::now();
    auto result = call(op, args);
    return {std::move(result), Clock::now() - start};
  }

  std::string stored_secret() {
    auto text = this->text("SELECT value FROM settings WHERE key='feishu_config'");
    return text ? json::parse(*text).value("appSecret", "") : "";
  }

  std::unique_ptr<DataKeys> keys_;
};

const json HTTPS_SETTINGS = {{"mode", "https"},      {"baseToken", "bascnAbc1234"}, {"assetTableId", "tblAbc123"},
                             {"appId", "cli_a1b2c3"}, {"appSecret", "first-secret"}, {"autoSync", false}};

TEST_F(LockedKeyring, PollsAnswerAndActionsFailInTimeWhileThePromptHangs) {
  // Saved while the keyring was open: the key lives in the keyring.
  new_run();
  auto saved = call("saveFeishuConfig", HTTPS_SETTINGS);
  ASSERT_TRUE(saved) << saved.error().message();
  const std::string protected_text = stored_secret();
  ASSERT_TRUE(protected_text.starts_with("vsec1:k:")) << protected_text;

  lock_default_keyring();
  new_run();

  // The poll never prompts and shows the secret as set but locked.
  for (int i = 0; i < 3; ++i) {
    auto [snapshot, took] = timed("snapshot");
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_LT(took, SNAPSHOT_BOUND);
    EXPECT_EQ((*snapshot)["feishu"]["hasSecret"], true);
    EXPECT_EQ((*snapshot)["feishu"]["secretLocked"], true);
  }
  EXPECT_EQ(prompts_shown(), 0);

  // A settings change that keeps the secret needs no key and no prompt.
  json keep = HTTPS_SETTINGS;
  keep.erase("appSecret");
  keep["autoSync"] = true;
  auto kept = call("saveFeishuConfig", keep);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ((*kept)["secretLocked"], true);
  EXPECT_EQ(stored_secret(), protected_text);
  EXPECT_EQ(prompts_shown(), 0);

  // A new secret needs the key: one prompt, which never answers. The save
  // gives up after its time-out; meanwhile the poll is not held up.
  json fresh = HTTPS_SETTINGS;
  fresh["appSecret"] = "second-secret";
  const auto save_started = Clock::now();
  auto pending = std::async(std::launch::async, [&] { return call("saveFeishuConfig", fresh); });
  while (prompts_shown() == 0 && pending.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
  }
  for (int i = 0; i < 3; ++i) {
    auto [snapshot, took] = timed("snapshot");
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_LT(took, SNAPSHOT_BOUND);
    EXPECT_EQ((*snapshot)["feishu"]["secretLocked"], true);
  }
  EXPECT_EQ(prompts_shown(), 1);
  EXPECT_NE(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the save did not wait";
  auto result = pending.get();
  const auto save_took = Clock::now() - save_started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), SECRET_SERVICE_TIMEOUT);
  EXPECT_GE(save_took, UNLOCK_TIMEOUT);
  EXPECT_LT(save_took, UNLOCK_TIMEOUT + std::chrono::seconds(5));
  EXPECT_EQ(stored_secret(), protected_text);

  // A sync and the unlock button fail the same way, each having asked at
  // most once (the given-up prompt is waited for while it is still up).
  const json item = {{"syncKey", "douyin:7001"}, {"assetFields", json::object()}};
  for (const auto& [op, args] : {std::pair{"syncFeishu", json{{"items", json::array({item})}}},
                                 std::pair{"unlockFeishuSecret", json::object()}}) {
    const int before = prompts_shown();
    auto [failed, failed_took] = timed(op, args);
    ASSERT_FALSE(failed) << op;
    EXPECT_EQ(failed.error().message(), SECRET_SERVICE_TIMEOUT) << op;
    EXPECT_LT(failed_took, UNLOCK_TIMEOUT + std::chrono::seconds(5)) << op;
    EXPECT_LE(prompts_shown(), before + 1) << op;
  }

  // And the poll still answers in its time without a prompt of its own.
  const int before = prompts_shown();
  for (int i = 0; i < 3; ++i) {
    auto [snapshot, took] = timed("snapshot");
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_LT(took, SNAPSHOT_BOUND);
    EXPECT_EQ((*snapshot)["feishu"]["secretLocked"], true);
  }
  EXPECT_EQ(prompts_shown(), before);
}

}  // namespace
}  // namespace vantrel::feishu
