// The Feishu sync over both channels: lark-cli (the fake) and the open
// platform (a loopback HTTPS server), with the sync log in a real database.
#include <gtest/gtest.h>

#include <future>

#include "fakes/fake_lark_cli.h"
#include "fakes/feishu_open_platform.h"
#include "feishu/cli_probe.h"
#include "feishu/reply.h"
#include "feishu/secret_box.h"
#include "feishu/sync.h"
#include "support/app_state_db.h"

namespace vantrel::feishu {
namespace {

using nlohmann::json;
using testing::ScriptedAnswer;

const std::string BASE = "bascnAbc1234";
const std::string WORKS = "tblWorks001";
const std::string COMMENTS = "tblComms001";
// Built from BASE and WORKS during static initialisation, which runs in order of definition within
// one file, so it must stay below them.
const std::string RECORDS = "/open-apis/bitable/v1/apps/" + BASE + "/tables/" + WORKS + "/records";

// The character takes three bytes in UTF-8, so the result is 3 × chars bytes long and a cut can
// fall inside a character.
std::string three_byte_text(std::size_t chars) {
  std::string s;
  for (std::size_t i = 0; i < chars; ++i) s += "素";
  return s;
}

// A cut removes the larger of a third of the text and the excess over the budget, keeps at least
// 160 bytes and moves back to a character boundary. It is repeated while the data is too long and
// a long-text field still has more than 200 bytes.
TEST(Shortening, CutsTheLongestTextAtCharacterBoundaries) {
  // 3000 bytes of three-byte characters, a little over the budget: a third is
  // cut, 2000 moves back to 1998, 666 characters and the ellipsis remain.
  json body = {{"fields", {{"作品正文", three_byte_text(1000)}, {"评论内容", three_byte_text(1000)},
                           {"pad", std::string(CLI_DATA_BUDGET - 6000 + 200, 'p')}}}};
  std::string data = body.dump();
  ASSERT_GT(data.size(), CLI_DATA_BUDGET);
  // Makes sure that the excess is at most a third of 3000 bytes, so that the third decides the cut
  // and the 666 below holds.
  ASSERT_LE(data.size() - CLI_DATA_BUDGET, 1000u);
  const json before = body;
  // Parsing the result also proves that the cut left valid JSON and whole UTF-8 characters.
  auto shortened = json::parse(shortened_cli_data(body, data));
  EXPECT_EQ(body, before);  // the caller's body is unchanged
  EXPECT_EQ(shortened["fields"]["评论内容"], three_byte_text(666) + "…");  // equal lengths: the later name
  EXPECT_EQ(shortened["fields"]["作品正文"], three_byte_text(1000));

  // A short value in a huge text keeps the 160-byte floor.
  json small = {{"fields", {{"评论内容", std::string(500, 'c')}, {"pad", std::string(100000, 'p')}}}};
  // The excess is far larger than the 500 bytes, so the floor decides. The result has 163 bytes
  // with the ellipsis, too few for another cut, and the data stays over the budget.
  auto cut = json::parse(shortened_cli_data(small, small.dump()));
  EXPECT_EQ(cut["fields"]["评论内容"], std::string(160, 'c') + "…");

  // A long value whose excess exceeds a third keeps n minus the excess.
  json big = {{"fields", {{"原始逐字稿/OCR", std::string(90000, 'o')}}}};
  std::string big_data = big.dump();
  json pad = big;
  // The 9 bytes are the added member's own punctuation and name: a comma, "pad" in quotes, a colon
  // and two quotes. The total is then exactly 100000.
  pad["fields"]["pad"] = std::string(100000 - big_data.size() - 9, 'p');
  std::string padded = pad.dump();
  ASSERT_EQ(padded.size(), 100000u);
  // The first pass keeps 18000 bytes; its ellipsis leaves the text 3 bytes
  // over the budget, so a second pass takes a third of what is left.
  auto twice = json::parse(shortened_cli_data(pad, padded));
  // The excess of 72000 leaves 18000 of 90000 bytes, or 18003 with the ellipsis. A third of that
  // is 6001, and 18003 − 6001 = 12002; the old ellipsis falls within the part removed.
  EXPECT_EQ(twice["fields"]["原始逐字稿/OCR"], std::string(12002, 'o') + "…");

  // Exactly 200 bytes is never cut.
  json edge = {{"fields", {{"作品正文", std::string(200, 'e')}, {"pad", std::string(40000, 'p')}}}};
  // The padding is not a long-text field and is never shortened, so the text comes back as it was,
  // still too long.
  EXPECT_EQ(shortened_cli_data(edge, edge.dump()), edge.dump());
}

// Without any fields the answer is still a name, with length 0, because the last name wins the tie
// at zero. A value that is not a string counts as length 0, so the three bytes of "abc" win over
// the number 5.
TEST(LongestLongTextField, LaterNamesWinTies) {
  EXPECT_EQ(longest_long_text_field(json::object()), (std::pair<std::string, std::size_t>{"评论内容", 0}));
  EXPECT_EQ(longest_long_text_field({{"作品正文", "abc"}, {"评论内容", 5}}),
            (std::pair<std::string, std::size_t>{"作品正文", 3}));
}

TEST(ApiWrite, ChannelChecks) {
  testing::FakeLarkCli fake;
  const std::filesystem::path tool = fake.install();
  // The rule matches every call that starts with "api", so a case fails only through the checks
  // made before the tool runs.
  fake.scenario(json::array({{{"argv", {"api"}}, {"stdout", R"({"code":0})"}}}));
  const std::string prefix = "/open-apis/bitable/v1/apps/";
  const json body = {{"fields", {{"a", 1}}}};

  // The command-line channel (every mode but exactly "https") checks, in this
  // order, the tool's path, the method and the path before anything runs.
  struct Case {
    std::string mode;
    bool with_tool;
    std::string method;
    std::string path;
    std::string expected;
  };
  // Several rows break more than one rule, and the expected message shows which check comes first.
  // A missing tool outranks the method GET, and the method "post" outranks the path "/x". The
  // prefix includes its final slash.
  const Case cases[] = {
      {"cli", false, "GET", "/x", CLI_NOT_FOUND_FOR_WRITE},
      {"HTTPS", false, "POST", prefix, CLI_NOT_FOUND_FOR_WRITE},
      {"", false, "POST", prefix, CLI_NOT_FOUND_FOR_WRITE},
      {"cli", true, "post", "/x", "Invalid CLI method"},
      {"cli", true, "GET", prefix, "Invalid CLI method"},
      {"cli", true, "POST", "/open-apis/bitable/v1/apps", "Invalid Feishu API path"},
      {"cli", true, "PUT", "/open-apis/bitable/v1/apps/../x", "<ok>"},  // only the prefix is checked
      {"cli", true, "POST", prefix, "<ok>"},
  };
  for (const Case& c : cases) {
    FeishuWriteChannel channel;
    channel.config.mode = c.mode;
    // Without this the path stays unset, which stands for a tool that was not found.
    if (c.with_tool) channel.cli_path = tool;
    auto r = feishu_api_write(channel, c.method, c.path, body);
    EXPECT_EQ(r ? "<ok>" : r.error().message(), c.expected) << c.mode << " " << c.method << " " << c.path;
  }
  EXPECT_EQ(fake.log().size(), 2u);  // only the two that passed ran the tool

  // The https channel checks none of these and sends the body whole.
  testing::FakeOpenPlatform server;
  server.script("POST /anything", ScriptedAnswer{200, R"({"code":0})"});
  FeishuWriteChannel https;
  https.config.mode = "https";
  https.api_base = server.origin();
  https.access_token = "t0k";
  https.transport = server.transport();
  const json big = {{"fields", {{"作品正文", std::string(40000, 'x')}}}};
  // Asks for GET and a path outside the usual prefix, both of which the command-line channel would
  // refuse. The server still receives a POST.
  auto sent = feishu_api_write(https, "GET", "/anything", big);
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "POST");
  // The 40000-byte text arrives uncut, since shortening belongs to the command-line channel.
  EXPECT_EQ(server.requests()[0].body, big.dump());
}

// Gives each test its own database, key file, fake tool and loopback platform, so that a sync can
// run over either channel. The test keys are installed as a pointer to a member and must be reset
// before that member is destroyed.
class Sync : public ::testing::Test {
 protected:
  Sync() {
    set_data_keys_for_testing(&keys);
    fake.install();
  }
  ~Sync() override { set_data_keys_for_testing(nullptr); }

  // Saves the default settings with the given changes merged in. Each call starts again from these
  // defaults, so an empty object brings back the cli mode and the comment table. The lock is
  // released on return, before any sync needs the database. A failing ASSERT here leaves only this
  // helper, not the test.
  void configure(json extra) {
    json args = {{"mode", "cli"}, {"baseToken", BASE}, {"assetTableId", WORKS}, {"commentTableId", COMMENTS}};
    args.merge_patch(extra);
    auto guard = db::lock_database(db.state());
    auto saved = save_feishu_config(guard->conn(), args, true);
    ASSERT_TRUE(saved) << saved.error().chain();
  }
  Result<json> sync(json items) {
    // The loopback server is passed in for both channels, so a test in cli mode can also prove
    // that nothing reached it.
    SyncOptions options{server.origin(), server.transport()};
    return sync_feishu(db.state(), {{"items", items}}, options);
  }
  std::string error_of(Result<json> r) { return r ? "<ok>" : r.error().message(); }
  // A null argument leaves "comments" out altogether, while any other value, even a malformed one,
  // is passed on as given.
  static json item(const std::string& key, json comments = nullptr) {
    json i = {{"syncKey", key}, {"assetFields", {{"唯一键", key}}}};
    if (!comments.is_null()) i["comments"] = comments;
    return i;
  }
  // Joins table and record into one text, so a single comparison also shows which table the log
  // row names.
  std::optional<std::string> logged(const std::string& key) {
    return db.text("SELECT table_id || '/' || record_id FROM feishu_sync_log WHERE sync_key=?", key);
  }
  // lark-cli answers: creates hand out rec1, rec2, ...
  void cli_creates(int count) {
    json replies = json::array();
    // Each reply is the serialised text that the tool would print, not a nested JSON value.
    for (int i = 1; i <= count; ++i) replies.push_back(json({{"code", 0}, {"data", {{"record", {{"record_id", "rec" + std::to_string(i)}}}}}}).dump());
    fake.scenario(json::array({{{"argv", {"api", "POST"}}, {"replies", replies}},
                               {{"argv", {"api", "PUT"}}, {"stdout", R"({"code":0})"}}}));
  }

  testing::FakeLarkCli fake;
  testing::FakeOpenPlatform server;
  testing::AppStateDb db;
  // Uses db.root(), so it has to stay below db.
  DataKeys keys{DataKeys::Config{false, db.root() / "key" / "secret.key", std::chrono::seconds(1)}};
};

// The steps follow the order of the checks: the shape of the items, the batch size, the saved
// configuration and then the channel's own needs. Each step repairs what the previous one lacked,
// so their order matters.
TEST_F(Sync, RefusalsBeforeAnythingIsSent) {
  EXPECT_EQ(error_of(sync_feishu(db.state(), json::object())), SYNC_ITEMS_MISSING);
  EXPECT_EQ(error_of(sync_feishu(db.state(), {{"items", "x"}})), SYNC_ITEMS_MISSING);
  EXPECT_EQ(error_of(sync(json::array())), SYNC_BATCH_SIZE);
  json many = json::array();
  // With 0 and 101 items both refused, the test covers both sides of the allowed range of 1 to
  // 100.
  for (int i = 0; i < 101; ++i) many.push_back(item("k"));
  EXPECT_EQ(error_of(sync(many)), SYNC_BATCH_SIZE);
  EXPECT_EQ(error_of(sync(json::array({item("k")}))), SYNC_NOT_CONFIGURED);
  // Written with SQL, so the table id with its upper-case prefix reaches the sync without passing
  // through a save.
  db.exec("INSERT INTO settings VALUES('feishu_config', ?)",
          std::string(R"({"mode":"cli","baseToken":"bascnAbc1234","assetTableId":"TBLworks001"})"));
  EXPECT_EQ(error_of(sync(json::array({item("k")}))), SYNC_CONFIG_INVALID);
  configure({{"mode", "https"}, {"appId", "cli_1"}, {"appSecret", "s"}});
  configure({{"appId", ""}});  // back to cli with the App ID erased, then https without it
  // Only the mode is changed in place, which gives an https configuration that has no App ID.
  db.exec("UPDATE settings SET value=json_set(value,'$.mode','https') WHERE key='feishu_config'");
  EXPECT_EQ(error_of(sync(json::array({item("k")}))), SYNC_APP_CREDENTIALS);
  configure(json::object());
  // With an empty search path the tool cannot be found, so the start itself fails.
  fake.set_path_list("");
  EXPECT_EQ(error_of(sync(json::array({item("k")}))), CLI_START_FAILED);
  // None of the refusals above may have sent a request, run the tool or written a log row.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fake.log().empty());
  EXPECT_EQ(db.count("SELECT count(*) FROM feishu_sync_log"), 0);
}

// The sync log decides between creating and updating. The first run posts the work and then its
// comment, which get rec1 and rec2. The second finds both in the log, updates the work with a PUT
// and leaves the comment alone, so three tool runs are expected in all and not four.
TEST_F(Sync, CliChannelCreatesUpdatesAndSkipsLoggedComments) {
  configure(json::object());
  cli_creates(10);
  json comments = json::array({{{"syncKey", "comment:a:1"}, {"fields", {{"评论内容", "好"}}}}});
  auto first = sync(json::array({item("douyin:1", comments)}));
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, json({{"created", 1}, {"updated", 0}, {"comments", 1}, {"mode", "cli"}}));
  EXPECT_EQ(logged("douyin:1"), WORKS + "/rec1");
  EXPECT_EQ(logged("comment:a:1"), COMMENTS + "/rec2");

  auto second = sync(json::array({item("douyin:1", comments)}));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, json({{"created", 0}, {"updated", 1}, {"comments", 0}, {"mode", "cli"}}));
  auto argvs = fake.argvs();
  ASSERT_EQ(argvs.size(), 3u);
  // The whole argument list is compared, so a change in its order or in the compact form of the
  // JSON shows up here.
  EXPECT_EQ(argvs[0], (std::vector<std::string>{"api", "POST", RECORDS, "--as", "user", "--data",
                                                R"({"fields":{"唯一键":"douyin:1"}})"}));
  EXPECT_EQ(argvs[2][1], "PUT");
  EXPECT_EQ(argvs[2][2], RECORDS + "/rec1");
  for (const auto& line : fake.log()) EXPECT_EQ(line["noProxy"], "1");
}

// A numeric code in the reply outranks the exit code: code 0 with exit 1 is reported as a refusal
// with code 0, and 1254045 gives the missing-fields message even with exit 3. Without such a code,
// a non-zero exit means a failed write. With exit 0 the record id decides, so "r.1" is refused
// while "recTop" is accepted despite "ok":false.
TEST_F(Sync, CliChannelVerdicts) {
  configure(json::object());
  struct Case {
    json rule;
    std::string expected;
  };
  const Case cases[] = {
      {{{"stdout", "garbage"}}, CLI_REPLY_INVALID},
      {{{"stdout", "garbage"}, {"exit", 1}}, CLI_WRITE_FAILED},
      {{{"stdout", R"({"ok":false})"}, {"exit", 1}}, CLI_WRITE_FAILED},
      {{{"stdout", R"({"code":0})"}, {"exit", 1}}, "飞书多维表格写入被拒绝（错误码 0）"},
      {{{"stdout", R"({"code":1254043})"}}, "飞书多维表格写入被拒绝（错误码 1254043）"},
      {{{"stdout", R"({"code":1254045})"}, {"exit", 3}}, FEISHU_FIELDS_MISSING},
      {{{"stdout", R"({"code":"0","record":{"record_id":"r.1"}})"}}, SYNC_NO_RECORD_ID},
      {{{"stdout", R"({"ok":false,"record":{"record_id":"recTop"}})"}}, "<ok>"},
  };
  for (const Case& c : cases) {
    json rule = c.rule;
    rule["argv"] = {"api", "POST"};
    fake.scenario(json::array({rule}));
    // The row's index makes a new key for each case (k0, k1 and so on). A key logged by a
    // successful case would turn the next write into a PUT, which these rules do not answer.
    EXPECT_EQ(error_of(sync(json::array({item("k" + std::to_string(&c - cases))}))), c.expected) << c.rule.dump();
  }
  // Too long even after shortening: the tool is not started.
  const auto runs = fake.log().size();
  json huge = item("huge");
  // The padding is not one of the fields that may be shortened, so its 30001 bytes remain.
  huge["assetFields"]["pad"] = std::string(30001, 'p');
  EXPECT_EQ(error_of(sync(json::array({huge}))), CLI_DATA_TOO_LONG);
  EXPECT_EQ(fake.log().size(), runs);
}

// Items are checked one by one as their turn comes, not all in advance. The error at k3 therefore
// leaves k1 and k2 written and logged, while k4 and k5 are never sent.
TEST_F(Sync, ThirdOfFiveItemsLacksFields) {
  configure(json::object());
  cli_creates(10);
  json items = json::array({item("k1"), item("k2"), {{"syncKey", "k3"}}, item("k4"), item("k5")});
  EXPECT_EQ(error_of(sync(items)), "Invalid assetFields");
  EXPECT_EQ(fake.log().size(), 2u);
  EXPECT_EQ(logged("k1"), WORKS + "/rec1");
  EXPECT_EQ(logged("k2"), WORKS + "/rec2");
  EXPECT_EQ(db.count("SELECT count(*) FROM feishu_sync_log"), 2);
}

// Covers the limits of keys and fields. A key of 301 bytes is refused, while 100 three-byte
// characters, 300 bytes, pass. A comment's key needs the lower-case prefix "comment:", but nothing
// has to follow it. Comments that are not an array count as none.
TEST_F(Sync, ItemAndCommentChecks) {
  configure(json::object());
  cli_creates(100);
  struct Case {
    json item;
    std::string expected;
  };
  const Case cases[] = {
      {{{"assetFields", json::object()}}, "Missing syncKey"},
      {{{"syncKey", ""}, {"assetFields", json::object()}}, "Invalid syncKey"},
      {{{"syncKey", std::string(301, 'k')}, {"assetFields", json::object()}}, "Invalid syncKey"},
      {{{"syncKey", three_byte_text(100)}, {"assetFields", json::object()}}, "<ok>"},
      {{{"syncKey", "a"}, {"assetFields", json::array()}}, "Invalid assetFields"},
      {item("c1", json::array({{{"syncKey", "Comment:x"}, {"fields", json::object()}}})), "Invalid comment syncKey"},
      {item("c2", json::array({{{"syncKey", "comment:"}, {"fields", json::object()}}})), "<ok>"},
      {item("c3", json::array({{{"syncKey", "comment:y"}, {"fields", 1}}})), "Invalid comment fields"},
      {item("c4", "not an array"), "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(sync(json::array({c.item}))), c.expected) << c.item.dump();

  // Without a comment table, malformed comments are not looked at.
  configure({{"commentTableId", ""}});
  EXPECT_EQ(error_of(sync(json::array({item("c5", json::array({1, 2}))}))), "<ok>");

  // Only the first 100 of 150 comments are read.
  configure(json::object());
  json comments = json::array();
  for (int i = 0; i < 150; ++i) comments.push_back({{"syncKey", "comment:n" + std::to_string(i)}, {"fields", json::object()}});
  // Index 120 lies beyond the first 100 comments, so this malformed entry must not cause an error.
  comments[120] = "malformed";
  const auto before = fake.log().size();
  auto r = sync(json::array({item("c6", comments)}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["comments"], 100);
  // One run for the work and 100 for its comments.
  EXPECT_EQ(fake.log().size() - before, 101u);
}

TEST_F(Sync, HttpsChannelTokenPostPutAndGoneRecord) {
  configure({{"mode", "https"}, {"appId", "cli_1"}, {"appSecret", "s3cret"}});
  // Captured by reference and raised for each POST, so records are numbered across both syncs and
  // the replacement for rec2 becomes rec3.
  int created = 0;
  server.script("POST /open-apis/auth/v3/tenant_access_token/internal",
                ScriptedAnswer{200, R"({"code":0,"tenant_access_token":"t-abc","expire":7200})"});
  server.script("POST " + RECORDS, [&](const testing::RecordedRequest&) {
    return ScriptedAnswer{200, json({{"code", 0}, {"data", {{"record", {{"record_id", "rec" + std::to_string(++created)}}}}}}).dump()};
  });
  server.script("PUT " + RECORDS + "/rec1", ScriptedAnswer{200, R"({"code":0})"});
  // Status 404 with this code says that the record is gone. The sync then creates a new one
  // instead of failing.
  server.script("PUT " + RECORDS + "/rec2", ScriptedAnswer{404, R"({"code":1254043})"});

  auto first = sync(json::array({item("k1"), item("k2")}));
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(*first, json({{"created", 2}, {"updated", 0}, {"comments", 0}, {"mode", "https"}}));
  auto again = sync(json::array({item("k1"), item("k2")}));
  ASSERT_TRUE(again) << again.error().chain();
  // The replaced record counts as created, not as updated, and the log must now point to rec3 so
  // that the next sync updates the right record.
  EXPECT_EQ(*again, json({{"created", 1}, {"updated", 1}, {"comments", 0}, {"mode", "https"}}));
  EXPECT_EQ(logged("k2"), WORKS + "/rec3");

  std::vector<std::string> seen;
  for (const auto& r : server.requests()) seen.push_back(r.method + " " + r.path);
  const std::string token_path = "POST /open-apis/auth/v3/tenant_access_token/internal";
  // The token is fetched once per sync and shared by that sync's writes, so it appears twice among
  // the seven requests. The failed PUT on rec2 is followed at once by the POST that replaces it.
  EXPECT_EQ(seen, (std::vector<std::string>{token_path, "POST " + RECORDS, "POST " + RECORDS, token_path,
                                            "PUT " + RECORDS + "/rec1", "PUT " + RECORDS + "/rec2",
                                            "POST " + RECORDS}));
  auto requests = server.requests();
  EXPECT_EQ(requests[0].body, R"({"app_id":"cli_1","app_secret":"s3cret"})");
  // The token request itself carries no Authorization header, as there is no token yet.
  EXPECT_EQ(requests[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(requests[1].headers.find("Authorization")->second, "Bearer t-abc");
}

// A token goes into a header line, so an empty one or one with a space or line break is refused
// like a missing one. The escapes in the second row become a real CR and LF once the JSON is
// parsed. An HTTP error is reported with its status and code instead.
TEST_F(Sync, TokenReplies) {
  configure({{"mode", "https"}, {"appId", "cli_1"}, {"appSecret", "s3cret"}});
  const std::pair<ScriptedAnswer, std::string> cases[] = {
      {{200, R"({"tenant_access_token":""})"}, SYNC_TOKEN_FAILED},
      {{200, R"({"tenant_access_token":"a\r\nX-Evil: 1"})"}, SYNC_TOKEN_FAILED},
      {{200, R"({"tenant_access_token":"a b"})"}, SYNC_TOKEN_FAILED},
      {{200, R"({"code":0})"}, SYNC_TOKEN_FAILED},
      {{400, R"({"code":10003})"}, "飞书开放平台请求失败（HTTP 400，错误码 10003）"},
  };
  for (const auto& [answer, expected] : cases) {
    server.script("POST /open-apis/auth/v3/tenant_access_token/internal", answer);
    EXPECT_EQ(error_of(sync(json::array({item("k")}))), expected) << answer.body;
  }
  // After a bad token no record request may follow.
  for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/open-apis/auth/v3/tenant_access_token/internal");
}

// By the time the log is written the record already exists on the platform. The sync therefore
// still reports it as created, although no row was stored.
TEST_F(Sync, FailedLogWriteLeavesTheReply) {
  configure(json::object());
  cli_creates(10);
  // A trigger makes every log insert fail; the reply does not change.
  db.exec("CREATE TRIGGER no_log BEFORE INSERT ON feishu_sync_log BEGIN SELECT RAISE(ABORT, 'busy'); END");
  auto r = sync(json::array({item("k1")}));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["created"], 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM feishu_sync_log"), 0);
}

// Both syncs start with an empty log for the same key. They must take turns, so that the second
// sees the first one's log row and updates its record instead of creating a duplicate.
TEST_F(Sync, TwoSyncsOfOneNewKeyCreateOneRecord) {
  configure(json::object());
  json replies = json::array();
  for (int i = 1; i <= 4; ++i) replies.push_back(json({{"code", 0}, {"data", {{"record", {{"record_id", "rec" + std::to_string(i)}}}}}}).dump());
  // The 300 ms delay keeps the first write open long enough for the second sync to start
  // meanwhile, which makes an overlap likely to show.
  fake.scenario(json::array({{{"argv", {"api", "POST"}}, {"replies", replies}, {"sleepMs", 300}},
                             {{"argv", {"api", "PUT"}}, {"stdout", R"({"code":0})"}, {"sleepMs", 300}}}));
  auto a = std::async(std::launch::async, [&] { return sync(json::array({item("same")})); });
  auto b = std::async(std::launch::async, [&] { return sync(json::array({item("same")})); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  // Either thread may go first, so only the sums are fixed: one create and one update between
  // them.
  EXPECT_EQ((*ra)["created"].get<int>() + (*rb)["created"].get<int>(), 1);
  EXPECT_EQ((*ra)["updated"].get<int>() + (*rb)["updated"].get<int>(), 1);
  int posts = 0;
  // Adds 1 for each POST, as the comparison converts to 0 or 1.
  for (const auto& argv : fake.argvs()) posts += argv[1] == "POST";
  EXPECT_EQ(posts, 1);
}

}  // namespace
}  // namespace vantrel::feishu
