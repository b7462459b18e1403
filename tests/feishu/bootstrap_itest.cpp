// Base bootstrap, table listing and link resolve against the fake lark-cli,
// storing into a real library database.
#include "feishu/bootstrap.h"

#include <gtest/gtest.h>

#include "fakes/fake_lark_cli.h"
#include "fakes/recording_launcher.h"
#include "feishu/config_view.h"
#include "feishu/secret_box.h"
#include "support/app_state_db.h"

namespace vantrel::feishu {
namespace {

using nlohmann::json;

// Fourteen letters and digits, so it passes the token rule that Refusals probes with an underscore
// and with a five-character text.
const std::string TOKEN = "bascnNewBase01";
// The login check comes before the other calls of a bootstrap, so bootstrap scenarios start with
// this reply. The inner JSON is dumped because the fake prints stdout as plain text.
const json READY_STATUS = {{"argv", {"auth", "status"}},
                           {"stdout", json({{"identities", {{"user", {{"available", true}}}}}}).dump()}};

// A string reply is printed as it stands, which lets a case send output that is not JSON, such as
// "garbage" or nothing at all; other values are dumped to JSON text. argv holds just the leading
// words of the call, so a rule for base +table-create answers whatever options follow.
json rule(std::vector<std::string> argv, json reply, int exit = 0) {
  return {{"argv", argv}, {"stdout", reply.is_string() ? reply.get<std::string>() : reply.dump()}, {"exit", exit}};
}
// The body says ok even when exit is not 0, so a case can show that the exit status alone makes a
// listing fail.
json list_rule(json tables, int exit = 0) {
  return rule({"base", "+table-list"}, {{"ok", true}, {"data", {{"items", tables}}}}, exit);
}

// Runs the bootstrap against a real state database, a scripted tool and a private key file. The
// registered key store is a member, so its lifetime has to enclose each use of the registered
// pointer.
class Bootstrap : public ::testing::Test {
 protected:
  // The members are complete before this body runs, so the address of keys is already good to
  // register.
  Bootstrap() {
    fake.install();
    set_data_keys_for_testing(&keys);
  }
  // This body runs before the members are destroyed, so the registered pointer is cleared while
  // keys still exists.
  ~Bootstrap() override { set_data_keys_for_testing(nullptr); }
  // No token selects the new-base route, as a blank one does; other text names an existing base.
  Result<json> run(std::optional<std::string_view> token = std::nullopt) {
    return bootstrap_feishu_base(db.state(), token);
  }
  // An unexpected success becomes "<ok>" and shows up as a plain mismatch, instead of asking a
  // good result for its error.
  std::string error_of(Result<json> r) { return r ? "<ok>" : r.error().message(); }
  // Empty when the row does not exist, which is how Refusals sees that nothing was stored.
  std::optional<std::string> stored() { return db.text("SELECT value FROM settings WHERE key='feishu_config'"); }

  testing::FakeLarkCli fake;
  testing::AppStateDb db;
  // Must stay below db: members are built in declaration order and the key path is taken from
  // db.root().
  DataKeys keys{DataKeys::Config{false, db.root() / "key" / "secret.key", std::chrono::seconds(1)}};
};

// The lengths count UTF-8 bytes of the raw text, so a changed space or key order that parsing
// would hide can still show here. The parsed checks then pin the number of columns and two names.
TEST(TableLayouts, AreTheContractTexts) {
  EXPECT_EQ(ASSET_TABLE_LAYOUT.size(), 1267u);
  EXPECT_EQ(COMMENT_TABLE_LAYOUT.size(), 371u);
  auto asset = json::parse(ASSET_TABLE_LAYOUT);
  ASSERT_EQ(asset.size(), 21u);
  EXPECT_EQ(asset[17]["name"], "原始逐字稿/OCR");
  EXPECT_EQ(asset[1]["options"][3]["name"], "哔哩哔哩");
  EXPECT_EQ(json::parse(COMMENT_TABLE_LAYOUT).size(), 8u);
}

TEST_F(Bootstrap, NewBaseRoute) {
  // The url inside base is blank, so the link has to come from the url beside it in data. The
  // create reply also carries the asset table's ID, which makes a listing call unnecessary.
  fake.scenario(json::array(
      {READY_STATUS,
       rule({"base", "+base-create"},
            {{"ok", true},
             {"data", {{"base", {{"base_token", TOKEN}, {"url", " "}}}, {"url", "https://x.feishu.cn/base/" + TOKEN},
                       {"table_id", "tblAsset0001"}}}}),
       rule({"base", "+table-create"}, {{"ok", true}, {"data", {{"table", {{"id", "tblComment01"}}}}}})}));
  auto r = run(std::optional<std::string_view>("   "));  // blank: the new-base route
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["baseUrl"], "https://x.feishu.cn/base/" + TOKEN);
  EXPECT_EQ((*r)["warning"], nullptr);
  EXPECT_EQ((*r)["summary"]["assetTableId"], "tblAsset0001");
  EXPECT_EQ((*r)["summary"]["commentTableId"], "tblComment01");
  EXPECT_EQ((*r)["summary"]["autoSync"], true);
  EXPECT_EQ((*r)["summary"]["mode"], "cli");

  auto argvs = fake.argvs();
  // Status, base and comment table: a fourth call would mean that the tables were listed although
  // the ID was already known.
  ASSERT_EQ(argvs.size(), 3u);
  // Comparing whole vectors pins the order of the options and shows that the layout travels as one
  // argument.
  EXPECT_EQ(argvs[1], (std::vector<std::string>{"base", "+base-create", "--as", "user", "--name", "Vantrel 内容资产库",
                                                "--table-name", "作品素材库", "--fields",
                                                std::string(ASSET_TABLE_LAYOUT), "--json"}));
  // The base token here is the one read from the previous reply.
  EXPECT_EQ(argvs[2], (std::vector<std::string>{"base", "+table-create", "--as", "user", "--base-token", TOKEN,
                                                "--name", "笔记评论库", "--fields", std::string(COMMENT_TABLE_LAYOUT),
                                                "--json"}));
}

// The create reply has a token but neither a table ID nor a usable link, so both must be found
// another way.
TEST_F(Bootstrap, NewBaseTableIdFromTheListingAndTheFallbackLink) {
  // The token sits under app this time. One url has a foreign host and the other is a number, so
  // neither is used. In the listing the name is compared after trimming, and the first match wins:
  // tblAsset0001 is taken and the later tblAsset0002 is ignored.
  fake.scenario(json::array(
      {READY_STATUS,
       rule({"base", "+base-create"}, {{"data", {{"app", {{"app_token", TOKEN}}}, {"url", "https://evil.example/"},
                                                 {"base", {{"url", 5}}}}}}),
       list_rule(json::array({{{"table_id", "tblOther0001"}, {"name", "其他"}},
                              {{"table_id", "tblAsset0001"}, {"name", " 作品素材库 "}},
                              {{"table_id", "tblAsset0002"}, {"name", "作品素材库"}}})),
       rule({"base", "+table-create"}, "", 1)}));
  auto r = run();
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["summary"]["assetTableId"], "tblAsset0001");
  // Built from the token and the asset table's ID, since no link in the reply was accepted.
  EXPECT_EQ((*r)["baseUrl"], "https://www.feishu.cn/base/" + TOKEN + "?table=tblAsset0001");
  // Failing to create the comment table does not fail the bootstrap: the result carries a warning
  // and an empty comment table ID.
  EXPECT_EQ((*r)["warning"], COMMENT_TABLE_WARNING);
  EXPECT_EQ((*r)["summary"]["commentTableId"], "");
}

// With a named base no base is created: the asset table is added to it, and a comment table
// already listed there is reused.
TEST_F(Bootstrap, NamedBaseBindsAnExistingCommentTable) {
  // The stored App ID and secret stay as they were.
  {
    // The inner scope releases the database lock before run() works on the same state.
    auto guard = db::lock_database(db.state());
    ASSERT_TRUE(save_feishu_config(guard->conn(),
                                   {{"mode", "https"}, {"baseToken", "bascnOld00001"}, {"assetTableId", "tblOld000001"},
                                    {"appId", "cli_1"}, {"appSecret", "s"}},
                                   false));
  }
  const std::string named = "bascnNamed0001";
  // These replies use other shapes than the tests above: table_id at the top level of the create
  // reply, and id with table_name in the listing.
  fake.scenario(json::array({READY_STATUS, rule({"base", "+table-create"}, {{"table_id", "tblAsset0009"}}),
                             list_rule(json::array({{{"id", "tblComment09"}, {"table_name", "笔记评论库"}}}))}));
  // The spaces and the tab around the token are trimmed before it is checked and used.
  auto r = run(std::optional<std::string_view>("  " + named + "\t"));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["baseUrl"], "https://www.feishu.cn/base/" + named + "?table=tblAsset0009");
  EXPECT_EQ((*r)["summary"]["commentTableId"], "tblComment09");
  EXPECT_EQ((*r)["summary"]["appId"], "cli_1");
  EXPECT_EQ((*r)["summary"]["hasSecret"], true);
  // The row was saved as https; a bootstrap switches it to cli while the App ID and secret
  // survive.
  EXPECT_EQ((*r)["summary"]["mode"], "cli");
  for (const auto& argv : fake.argvs()) {
    // Index 7 is the value after --name, as in base, +table-create, --as, user, --base-token,
    // token, --name, name. The size test guards shorter calls such as auth status.
    EXPECT_FALSE(argv.size() > 7 && argv[1] == "+table-create" && argv[7] == "笔记评论库");  // nothing created
  }
  // Call 0 is the status check, so call 1 creates the asset table; index 5 is the value after
  // --base-token.
  EXPECT_EQ(fake.argvs()[1][5], named);
}

// Walks the failure points in the order a bootstrap meets them, for both routes.
TEST_F(Bootstrap, Refusals) {
  struct Case {
    json rules;
    std::optional<std::string> token;
    std::string expected;
  };
  const json not_logged_in = rule({"auth", "status"}, {{"identities", {{"user", {{"available", false}}}}}});
  // The cases with ok false and with exit 1 carry usable data or ok true, so either sign of
  // failure is enough to refuse. Where an ID is missing, the message lists the reply's top-level
  // keys first and then those inside data: {"ok":true,"data":{"x":1}} gives data,ok,data.x. It
  // names keys and no values.
  const Case cases[] = {
      {json::array({not_logged_in}), "bad", LOGIN_REQUIRED},  // login is looked at first
      {json::array({READY_STATUS}), "bascn_12345", BASE_TOKEN_INVALID},
      {json::array({READY_STATUS}), "short", BASE_TOKEN_INVALID},
      {json::array({READY_STATUS, rule({"base", "+base-create"}, {{"ok", false}, {"base_token", TOKEN}})}),
       std::nullopt, NEW_BASE_REFUSED},
      {json::array({READY_STATUS, rule({"base", "+base-create"}, "garbage", 1)}), std::nullopt,
       "飞书 CLI 返回格式无效"},
      {json::array({READY_STATUS, rule({"base", "+base-create"}, {{"ok", true}, {"data", {{"x", 1}}}})}),
       std::nullopt, "新建多维表格未返回有效 App Token（返回键：data,ok,data.x）"},
      {json::array({READY_STATUS, rule({"base", "+base-create"}, {{"base_token", TOKEN}}), list_rule(json::array())}),
       std::nullopt, "新建多维表格未返回有效作品主表 ID（返回键：base_token）"},
      // a new base whose listing lacks 作品素材库: no fall-back to the first listed table
      {json::array({READY_STATUS, rule({"base", "+base-create"}, {{"base_token", TOKEN}}),
                    list_rule(json::array({{{"table_id", "tblFirst0001"}, {"name", "数据表"}}}))}),
       std::nullopt, "新建多维表格未返回有效作品主表 ID（返回键：base_token）"},
      {json::array({READY_STATUS, rule({"base", "+table-create"}, {{"ok", true}}, 1)}), TOKEN, ASSET_TABLE_REFUSED},
      {json::array({READY_STATUS, rule({"base", "+table-create"}, {{"ok", true}, {"data", {{"table", json::object()}}}}),
                    list_rule(json::array(), 1)}),
       TOKEN, "新建「作品素材库」未返回有效表 ID（返回键：data,ok,data.table）"},
  };
  for (const Case& c : cases) {
    fake.scenario(c.rules);
    EXPECT_EQ(error_of(run(c.token)), c.expected) << c.rules.dump().substr(0, 200);
    // The cases share one database, so a row stored by one of them would stay and be noticed here.
    EXPECT_EQ(stored(), std::nullopt);  // nothing stored on any failure
  }
}

// Calls the listing directly, without a login check, to pin which rows are kept and how many are
// looked at.
TEST_F(Bootstrap, ListingRules) {
  json items = json::array();
  // A table_id that is not text falls back to id. The name is 210 bytes long and is cut to 64.
  items.push_back({{"table_id", 5}, {"id", "tblNumeric12"}, {"name", std::string(70 * 3, 'x')}});
  items.push_back({{"table_id", "tbl_under01"}});
  // Five characters after tbl are one too few; the row above is dropped for its underscore.
  items.push_back({{"table_id", "tbl12345"}});
  items.push_back({{"table_id", " tblSpaced01 "}});
  // The four rows above use up part of the limit of 100, the two dropped ones included, so 96 of
  // these 150 are reached.
  for (int i = 0; i < 150; ++i) items.push_back({{"table_id", "tblMany" + std::to_string(1000 + i)}});
  fake.scenario(json::array({list_rule(items)}));
  auto tables = list_base_tables(fake.bin() / "lark-cli", TOKEN);
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 2u + 96u);  // 100 examined, two skipped
  EXPECT_EQ((*tables)[0].table_id, "tblNumeric12");
  EXPECT_EQ((*tables)[0].table_name, std::string(64, 'x'));
  EXPECT_EQ((*tables)[1].table_id, "tblSpaced01");
  EXPECT_EQ((*tables)[1].table_name, "");

  // A successful reply without items is an empty listing, not an error; the exit status of 1 in
  // the next scenario is an error despite ok true.
  fake.scenario(json::array({rule({"base", "+table-list"}, {{"ok", true}, {"data", {{"x", 1}}}})}));
  EXPECT_TRUE(list_base_tables(fake.bin() / "lark-cli", TOKEN)->empty());
  fake.scenario(json::array({rule({"base", "+table-list"}, {{"ok", true}}, 1)}));
  EXPECT_EQ(list_base_tables(fake.bin() / "lark-cli", TOKEN).error().message(), TABLE_LIST_REFUSED);
}

// Resolves a link to its base and then searches that base's tables by name.
TEST_F(Bootstrap, ResolveLinks) {
  const std::string link = "https://abc.feishu.cn/base/" + TOKEN;
  json tables = json::array();
  // The first three tables have no name and the asset table comes last, at index 34, beyond the
  // names that will be reported.
  for (int i = 0; i < 35; ++i) {
    std::string name = i < 3 ? "" : "表" + std::to_string(i);
    if (i == 34) name = "作品素材库";
    tables.push_back({{"table_id", "tblT" + std::to_string(100000 + i)}, {"name", name}});
  }
  tables.push_back({{"table_id", "tblComment01"}, {"name", "笔记评论库"}});
  fake.scenario(json::array({rule({"base", "+url-resolve"}, {{"data", {{"app_token", TOKEN}}}}), list_rule(tables)}));
  auto r = resolve_feishu_url(link);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["baseToken"], TOKEN);
  EXPECT_EQ((*r)["tableId"], "tblT100034");
  EXPECT_EQ((*r)["assetTableId"], "tblT100034");
  EXPECT_EQ((*r)["commentTableId"], "tblComment01");
  EXPECT_EQ((*r)["compatible"], true);
  // Of 36 tables 33 have names, and the list stops at 30: 表3 to 表32. The asset and comment tables
  // lie past that point and are still found, so the limit applies to the reported names and not to
  // the search.
  EXPECT_EQ((*r)["tableNames"].size(), 30u);
  EXPECT_EQ((*r)["tableNames"][0], "表3");
  // The first call is the resolve itself, with no auth status before it.
  EXPECT_EQ(fake.argvs()[0],
            (std::vector<std::string>{"base", "+url-resolve", "--as", "user", "--url", link, "--json"}));

  // A base without the asset table still resolves: compatible is false and the missing IDs are
  // empty texts rather than absent members.
  fake.scenario(json::array({rule({"base", "+url-resolve"}, {{"base_token", TOKEN}}),
                             list_rule(json::array({{{"table_id", "tblComment01"}, {"name", "笔记评论库"}}}))}));
  r = resolve_feishu_url(link);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json({{"baseToken", TOKEN},
                      {"tableId", ""},
                      {"assetTableId", ""},
                      {"commentTableId", ""},
                      {"compatible", false},
                      {"tableNames", {"笔记评论库"}}}));

  struct Case {
    std::string link;
    json rules;
    std::string expected;
  };
  // The first two links are judged by host and scheme, so they script no replies. The next two
  // hold a valid token but fail by exit status or by ok false.
  const Case cases[] = {
      {"https://evil.example/base/x", json::array(), TABLE_LINK_UNAUTHORISED},
      {"http://abc.feishu.cn/base/x", json::array(), TABLE_LINK_INVALID},
      {link, json::array({rule({"base", "+url-resolve"}, {{"base_token", TOKEN}}, 1)}), LINK_NOT_RESOLVED},
      {link, json::array({rule({"base", "+url-resolve"}, {{"ok", false}, {"base_token", TOKEN}})}), LINK_NOT_RESOLVED},
      {link, json::array({rule({"base", "+url-resolve"}, {{"ok", true}, {"data", {{"node", 1}}}})}),
       "链接中未解析出有效多维表格 App Token（返回键：data,ok,data.node）"},
  };
  for (const Case& c : cases) {
    fake.scenario(c.rules);
    auto failed = resolve_feishu_url(c.link);
    EXPECT_EQ(failed ? "<ok>" : failed.error().message(), c.expected) << c.link;
  }
}

}  // namespace
}  // namespace vantrel::feishu
