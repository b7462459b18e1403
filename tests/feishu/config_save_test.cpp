// Saving the Feishu sync settings over a real settings table: the order of
// the checks, the merge of App ID and secret, the https-mode limits, the
// stored text, and the secret's protection (key file in a temporary folder).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "db/settings.h"
#include "feishu/config_view.h"
#include "feishu/secret_box.h"
#include "support/library_db.h"

namespace vantrel::feishu {
namespace {

using nlohmann::json;

// Saves and reads settings over a real database, with the key file under the same temporary root.
// Tests act on the stored row or the key file directly where they need a state that a save would
// not produce.
class ConfigSave : public ::testing::Test {
 protected:
  ConfigSave() { install_keys(); }
  // Clears the registered pointer before keys_ is destroyed.
  ~ConfigSave() override { set_data_keys_for_testing(nullptr); }

  // A fresh key store (nothing cached) over the same key file.
  void install_keys() {
    // The assignment destroys the previous store, so the new one is registered at once, with no
    // save or load in between.
    keys_ = std::make_unique<DataKeys>(DataKeys::Config{false, key_file(), std::chrono::seconds(5)});
    set_data_keys_for_testing(keys_.get());
  }
  // The file sits two folders below the root. NoKeyMeansNoSave relies on this layout to block the
  // folder.
  std::filesystem::path key_file() const { return lib.root() / "config" / "Vantrel" / "secret.key"; }

  // The cli flag reports whether the tool is available; it is echoed as cliAvailable and does not
  // choose the mode.
  Result<json> save(const json& args, bool cli = false) { return save_feishu_config(lib.conn(), args, cli); }
  // Success becomes "<saved>", so one table can hold refused and accepted cases.
  std::string error_of(const json& args) {
    auto r = save(args);
    return r ? std::string("<saved>") : r.error().message();
  }
  json view() { return *feishu_config_view(lib.conn(), false); }
  // Use it after a row exists, as the optional is read unchecked.
  std::string stored() { return *lib.text("SELECT value FROM settings WHERE key='feishu_config'"); }

  // The smallest set of arguments that saves, with the test's changes laid over it.
  static json cli_args(json extra = json::object()) {
    json args = {{"mode", "cli"}, {"baseToken", "bascnAbc1234"}, {"assetTableId", "tblAbc123"}};
    // A merge patch replaces members of the same name and removes those given as null, so autoSync
    // set to null yields arguments without autoSync.
    args.merge_patch(extra);
    return args;
  }

  testing::LibraryDb lib;
  std::unique_ptr<DataKeys> keys_;
};

// A case that breaks several rules shows which one is checked first: token "x" with table "bad"
// reports the token.
TEST_F(ConfigSave, ChecksInOrder) {
  struct Case {
    json args;
    std::string expected;
  };
  // The edges are 10 to 64 letters or digits for the token, at least six characters after tbl, up
  // to 128 for the App ID without control characters, and up to 256 for the secret. The passing
  // https case comes last because the cases share one row: a stored App ID and secret would be
  // merged into later https saves and hide the missing ones.
  const Case cases[] = {
      {json::object(), "Missing mode"},
      {{{"mode", 1}}, "Missing mode"},
      {{{"mode", "CLI"}}, MODE_INVALID},
      {{{"mode", " cli"}}, MODE_INVALID},
      {{{"mode", "cli"}}, "Missing baseToken"},
      // both required members are read before any format rule
      {{{"mode", "cli"}, {"baseToken", "a"}}, "Missing assetTableId"},
      {cli_args({{"baseToken", std::string(9, 'a')}}), BASE_TOKEN_INVALID},
      {cli_args({{"baseToken", std::string(65, 'a')}}), BASE_TOKEN_INVALID},
      {cli_args({{"baseToken", "bascn_Abc1234"}}), BASE_TOKEN_INVALID},
      {cli_args({{"baseToken", "x"}, {"assetTableId", "bad"}}), BASE_TOKEN_INVALID},
      {cli_args({{"assetTableId", "tbl12345"}}), ASSET_TABLE_ID_INVALID},
      {cli_args({{"assetTableId", "TBL123456"}}), ASSET_TABLE_ID_INVALID},
      {cli_args({{"commentTableId", "tblC0"}}), COMMENT_TABLE_ID_INVALID},
      {cli_args({{"mode", "https"}}), HTTPS_APP_ID_REQUIRED},
      {cli_args({{"mode", "https"}, {"appId", std::string(129, 'a')}, {"appSecret", "s"}}), HTTPS_APP_ID_REQUIRED},
      {cli_args({{"mode", "https"}, {"appId", "cli\tx"}, {"appSecret", "s"}}), HTTPS_APP_ID_REQUIRED},
      {cli_args({{"mode", "https"}, {"appId", "cli_1"}}), HTTPS_APP_SECRET_REQUIRED},
      {cli_args({{"mode", "https"}, {"appId", "cli_1"}, {"appSecret", std::string(257, 's')}}),
       HTTPS_APP_SECRET_REQUIRED},
      // the passing edges
      {cli_args({{"baseToken", std::string(10, 'a')}}), "<saved>"},
      {cli_args({{"baseToken", std::string(64, 'a')}}), "<saved>"},
      {cli_args({{"assetTableId", "tbl123456"}}), "<saved>"},
      {cli_args({{"mode", "https"}, {"appId", std::string(128, 'a')}, {"appSecret", std::string(256, 's')}}),
       "<saved>"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.args), c.expected) << c.args.dump();
}

// Trimming covers the ideographic space U+3000 as well as tabs and plain spaces, and a comment
// table ID of blanks is stored as empty.
TEST_F(ConfigSave, StoresTrimmedValuesInNameOrder) {
  auto v = save(cli_args({{"baseToken", "\u3000 bascnAbc1234\t"},
                          {"assetTableId", " tblAbc123\u3000"},
                          {"commentTableId", "  "},
                          {"appId", " cli_1 "}}),
                true);
  ASSERT_TRUE(v) << v.error().chain();
  // Compared as text, not as parsed JSON, so the order of the members is pinned too. A secret that
  // was never given is stored as an empty text and not encrypted.
  EXPECT_EQ(stored(),
            R"({"appId":"cli_1","appSecret":"","assetTableId":"tblAbc123","autoSync":true,)"
            R"("baseToken":"bascnAbc1234","commentTableId":"","mode":"cli"})");
  // The view reports hasSecret in place of the secret itself.
  EXPECT_EQ(*v, json({{"mode", "cli"},
                      {"baseToken", "bascnAbc1234"},
                      {"assetTableId", "tblAbc123"},
                      {"commentTableId", ""},
                      {"appId", "cli_1"},
                      {"hasSecret", false},
                      {"autoSync", true},
                      {"cliAvailable", true},
                      {"secretLocked", false}}));
}

TEST_F(ConfigSave, AutoSyncIsTrueUnlessTheBooleanFalse) {
  // The text "false" and the number 0 do not switch syncing off; the JSON value false does.
  const std::pair<json, bool> cases[] = {
      {json(nullptr), true}, {json("false"), true}, {json(0), true}, {json(false), false}, {json(true), true}};
  for (const auto& [value, expected] : cases) {
    ASSERT_TRUE(save(cli_args({{"autoSync", value}})));
    EXPECT_EQ(view()["autoSync"], expected) << value.dump();
  }
  json args = cli_args();
  ASSERT_TRUE(save(args));
  EXPECT_EQ(view()["autoSync"], true);
}

// App ID and secret are carried over from the stored row when a save leaves them out.
TEST_F(ConfigSave, MergesAppIdAndSecret) {
  // The row all steps start from, holding both an App ID and a secret.
  ASSERT_TRUE(save(cli_args({{"mode", "https"}, {"appId", "cli_1"}, {"appSecret", "first"}})));
  struct Step {
    json extra;
    std::string app_id;
    bool has_secret;
  };
  // The steps run in order on one row, each building on the one before. An App ID that is left out
  // stays while an empty one erases it, but a blank secret counts as not given and needs
  // clearSecret to go. They use cli mode, where neither value is required.
  const Step steps[] = {
      {json::object(), "cli_1", true},                                     // nothing given: both stay
      {{{"appSecret", " \t"}}, "cli_1", true},                             // blank secret: stays
      {{{"appSecret", " "}, {"clearSecret", "true"}}, "cli_1", true},      // the text "true" is no flag
      {{{"appSecret", "second"}, {"clearSecret", true}}, "cli_1", true},   // a new secret wins
      {{{"clearSecret", true}}, "cli_1", false},                           // erased
      {{{"appId", ""}}, "", false},                                        // an empty App ID erases
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(save(cli_args(s.extra))) << s.extra.dump();
    json v = view();
    EXPECT_EQ(v["appId"], s.app_id) << s.extra.dump();
    EXPECT_EQ(v["hasSecret"], s.has_secret) << s.extra.dump();
  }
  // Loads the row itself, to confirm that the secret is gone and not merely reported as absent.
  auto loaded = load_feishu_config(lib.conn());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->app_secret, "");
}

// The empty App ID counts as erased before the https check, so the stored cli_1 does not rescue
// the save.
TEST_F(ConfigSave, FailedSaveChangesNothing) {
  ASSERT_TRUE(save(cli_args({{"appId", "cli_1"}, {"appSecret", "keep"}})));
  // Comparing the text would also reveal a secret that had merely been encrypted again, as its
  // nonce would differ.
  const std::string before = stored();
  EXPECT_EQ(error_of(cli_args({{"mode", "https"}, {"appId", ""}})), HTTPS_APP_ID_REQUIRED);
  EXPECT_EQ(stored(), before);
}

// A damaged row is an error when loaded but does not block a save, so the settings can be entered
// anew.
TEST_F(ConfigSave, UnreadableRowIsReplacedBySave) {
  // JSON that breaks off inside the secret, so parsing fails right at the sensitive text.
  ASSERT_TRUE(db::put_setting(lib.conn(), FEISHU_CONFIG_KEY, "{\"appSecret\":\"leaked"));
  auto loaded = load_feishu_config(lib.conn());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), FEISHU_CONFIG_UNREADABLE);
  // The error chain must not quote the row, as it could carry the secret into a message or log.
  EXPECT_EQ(loaded.error().chain().find("leaked"), std::string::npos);
  ASSERT_TRUE(save(cli_args()));
  EXPECT_EQ(view()["baseToken"], "bascnAbc1234");
}

// --- the secret at rest

std::string file_bytes(const std::filesystem::path& path) {
  // A missing file counts as empty, since the -wal and -shm files need not exist.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  return testing::read_file(path);
}

// Follows a secret through saving, a new key store and a second save, then looks for it in the
// files on disk.
TEST_F(ConfigSave, SecretRoundTripsAndNeverReachesTheDatabaseInTheClear) {
  const std::string secret = "Sup3rSecretValue-9f2c";
  ASSERT_TRUE(save(cli_args({{"mode", "https"}, {"appId", "cli_1"}, {"appSecret", secret}})));
  const std::string first = stored();
  // The stored text starts with vsec1:f:, and the edit at index 6 in a later test changes that f.
  EXPECT_NE(first.find("\"appSecret\":\"vsec1:f:"), std::string::npos) << first;
  EXPECT_EQ(first.find(secret), std::string::npos);
  install_keys();  // a new process reads it through the key file
  auto loaded = load_feishu_config(lib.conn());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->app_secret, secret);
  EXPECT_EQ(view()["hasSecret"], true);

  // A fresh nonce each save.
  ASSERT_TRUE(save(cli_args({{"mode", "https"}})));
  // This save gave no secret, so the kept one was decrypted and encrypted again.
  EXPECT_NE(stored(), first);

  // In write-ahead mode recent pages can sit in the -wal file, so searching the main file alone
  // could miss them.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const auto file = lib.root() / (std::string("vantrel.sqlite3") + suffix);
    EXPECT_EQ(file_bytes(file).find(secret), std::string::npos) << file;
  }
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner access alone, here and for
  // the folder below.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A stored secret without the prefix is taken as it stands, so an old row keeps working until a
// save encrypts it.
TEST_F(ConfigSave, LegacyClearSecretIsProtectedAtTheNextSave) {
  ASSERT_TRUE(db::put_setting(lib.conn(), FEISHU_CONFIG_KEY,
                              R"({"mode":"cli","baseToken":"bascnAbc1234","assetTableId":"tblAbc123",)"
                              R"("appId":"cli_1","appSecret":"clear-old","autoSync":true})"));
  EXPECT_EQ(view()["hasSecret"], true);
  // The save does not mention the secret; carrying it over is what encrypts it.
  ASSERT_TRUE(save(cli_args()));
  EXPECT_EQ(stored().find("clear-old"), std::string::npos);
  auto loaded = load_feishu_config(lib.conn());
  EXPECT_EQ((*loaded)->app_secret, "clear-old");
}

// A secret that cannot be opened must neither break the view nor be lost at the next cli save.
TEST_F(ConfigSave, SecretThatCannotBeDecryptedReadsAsNone) {
  // Each spoiler gets a freshly saved row and key; `good` is that row.
  auto replace_secret = [&](const std::string& good, auto edit) {
    // Edits the secret inside the saved row and writes it back directly, because a save would
    // encrypt it afresh.
    json v = json::parse(good);
    std::string t = v["appSecret"].get<std::string>();
    edit(t);
    v["appSecret"] = t;
    ASSERT_TRUE(db::put_setting(lib.conn(), FEISHU_CONFIG_KEY, v.dump()));
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& good)> spoil;
  };
  const Case cases[] = {
      {"tampered", [&](const std::string& good) {
         // The third character from the end stays clear of Base64 padding, and the swap changes it
         // whatever it was: A becomes B, anything else becomes A.
         replace_secret(good, [](std::string& t) { t[t.size() - 3] = t[t.size() - 3] == 'A' ? 'B' : 'A'; });
       }},
      {"moved to the other source",
       [&](const std::string& good) { replace_secret(good, [](std::string& t) { t[6] = 'k'; }); }},
      {"not Base64", [&](const std::string& good) { replace_secret(good, [](std::string& t) { t += "!"; }); }},
      {"key file missing", [&](const std::string&) { std::filesystem::remove(key_file()); }},
      {"key file 0644", [&](const std::string&) { ::chmod(key_file().c_str(), 0644); }},
      {"key file linked", [&](const std::string&) {
         // The key bytes stay the same and readable through the link, so being a link is the sole
         // reason for refusal.
         std::filesystem::rename(key_file(), key_file().parent_path() / "real.key");
         std::filesystem::create_symlink("real.key", key_file());
       }},
      {"key folder 0755", [&](const std::string&) { ::chmod(key_file().parent_path().c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the spoiled key, link or permissions of the previous case; the save below then makes
    // a new key.
    std::filesystem::remove_all(key_file().parent_path());
    install_keys();
    ASSERT_TRUE(save(cli_args({{"appId", "cli_1"}, {"appSecret", "s3cret"}})));
    c.spoil(stored());
    // Drops the key cached by the save; with it still in memory the damage to the file could go
    // unnoticed.
    install_keys();
    auto v = feishu_config_view(lib.conn(), false);
    ASSERT_TRUE(v) << v.error().chain();
    // The view succeeds and just reports no secret, while the App ID beside it stays readable.
    EXPECT_EQ((*v)["hasSecret"], false);
    EXPECT_EQ((*v)["appId"], "cli_1");
    // https needs a secret that can be read; a cli save keeps the stored text.
    EXPECT_EQ(error_of(cli_args({{"mode", "https"}})), HTTPS_APP_SECRET_REQUIRED);
    // The encrypted text must come through unchanged: it cannot be encrypted again without being
    // read, and it must not be replaced by an empty one.
    const json before = json::parse(stored())["appSecret"];
    ASSERT_TRUE(save(cli_args()));
    EXPECT_EQ(json::parse(stored())["appSecret"], before);
  }
}

// A secret is not stored in the clear when no key can be made; the whole save is refused instead.
TEST_F(ConfigSave, NoKeyMeansNoSave) {
  // The key file's folder cannot be made: a regular file stands in its way.
  std::filesystem::create_directories(lib.root() / "config");
  testing::write_file(lib.root() / "config" / "Vantrel", "not a folder");
  // Works without a key because there is no secret to encrypt.
  ASSERT_TRUE(save(cli_args()));
  const std::string before = stored();
  auto r = save(cli_args({{"appSecret", "s3cret"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), SECRET_KEY_UNAVAILABLE);
  // The refused save leaves the earlier row as it was, not a row without its secret.
  EXPECT_EQ(stored(), before);
}

}  // namespace
}  // namespace vantrel::feishu
