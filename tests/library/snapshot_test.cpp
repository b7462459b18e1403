// The workspace snapshot against a real library: the document's members,
// settings, list limits and orders, and which media files are admitted to
// the page's local-asset scope (once).
#include "library/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "db/asset_store.h"
#include "feishu/config_view.h"
#include "feishu/secret_box.h"
#include "fakes/scripted_app_host.h"
#include "library/core_fixture.h"
#include "trust/rules.h"
#include "trust/signing.h"

namespace vantrel::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Stores rows in a temporary library database, builds the page's snapshot from it and compares the
// parsed JSON with what was stored. Fixture tests write through db_ and go through snapshot(), or
// call snapshot_text and snapshot_reply where the identity of the text or its tag matters. State
// carries over between the calls of one test: admitted_ remembers the files already let in, host_
// records them, and signer_ gives the key that rule packages are checked with. The order of
// writes, file changes and polls is therefore part of what is tested. One plain test feeds the
// scanner for top-level JSON members directly.
class SnapshotTest : public ::testing::Test {
 protected:
  // A failed build is recorded with its error chain and yields a null JSON value, so the caller
  // carries on with that instead of stopping here.
  json snapshot(bool cli = false) {
    library::SnapshotInputs inputs;
    inputs.port = 47321;
    inputs.cli_available = cli;
    // The same memory goes into each call, so a second snapshot in one test behaves like the next
    // poll of the same window.
    inputs.admitted = &admitted_;
    inputs.rules_key = signer_.key();
    auto text = library::build_snapshot(db_.conn(), host_, inputs);
    EXPECT_TRUE(text) << (text ? "" : text.error().chain());
    if (!text) return json();
    return json::parse(*text);  // throws (fails the test) on invalid JSON
  }
  // The name is a fresh UUID plus the extension, and the content is the plain word "media"
  // whatever the extension. Tests that expect admission thus show that the bytes need not match
  // the file type. The caller picks the folder, inside or outside the cache.
  fs::path managed_file(const std::string& ext, const fs::path& folder) {
    const fs::path p = folder / (base::new_uuid_text() + "." + ext);
    write_file(p, "media");
    return p;
  }

  CoreDb db_;
  ScriptedAppHost host_;
  // Belongs together with host_: a file remembered here is not handed to the host again, so a test
  // that wants a new window must replace both.
  library::AdmittedFiles admitted_;
  TestSigner signer_;
};

TEST_F(SnapshotTest, EmptyLibrary) {
  const json s = snapshot(true);
  const json expected_lists = json::array();
  // An empty table must give [], since the page gets a list either way. at() throws on an absent
  // key, so a member that is left out fails just as one that is null does.
  for (const char* list : {"assets", "collections", "glossary", "creatorAccounts", "publishDrafts", "pairings",
                           "captures", "personas", "jobs"}) {
    EXPECT_EQ(s.at(list), expected_lists) << list;
  }
  // With no accepted package in the database, the built-in rules are the ones in force.
  EXPECT_EQ(s["rules"], trust::built_in_rules());
  EXPECT_EQ(s["port"], 47321);
  EXPECT_EQ(s["appVersion"], "1.5.3");
  EXPECT_EQ(s["settings"], (json{{"cache", db_.cache().string()}, {"autoDelete", false}, {"hotFolder", nullptr}}));
  EXPECT_EQ(s["feishu"]["cliAvailable"], true);
  EXPECT_EQ(s["feishu"]["mode"], "cli");
  // The nine lists above plus rules, port, appVersion, settings and feishu make 14, so a member
  // added to the snapshot fails here until the test knows it.
  EXPECT_EQ(s.size(), 14u);
}

TEST_F(SnapshotTest, Settings) {
  struct Case {
    // nullopt stands for no row at all, which is a different case from a row holding an empty
    // string.
    std::optional<std::string> auto_delete;
    bool expected;
  };
  // Just the exact lowercase "true" switches the setting on; other spellings, "1", an empty value
  // and a missing row read as false.
  for (const Case& c : {Case{"true", true}, Case{"TRUE", false}, Case{"True", false}, Case{"1", false},
                        Case{"", false}, Case{std::nullopt, false}}) {
    // Clears the previous case's row, so that the nullopt case really runs without one.
    db_.exec("DELETE FROM settings WHERE key='autoDelete'");
    if (c.auto_delete) db_.exec("INSERT INTO settings VALUES('autoDelete',?)", *c.auto_delete);
    EXPECT_EQ(snapshot()["settings"]["autoDelete"], c.expected) << c.auto_delete.value_or("(none)");
  }
  db_.exec("DELETE FROM settings WHERE key='cache'");
  db_.exec("INSERT INTO settings VALUES('hotFolder','/home/u/热目录')");
  const json s = snapshot();
  // A missing cache row shows as null, not as an empty path.
  EXPECT_TRUE(s["settings"]["cache"].is_null());
  EXPECT_EQ(s["settings"]["hotFolder"], "/home/u/热目录");

  // Unreadable Feishu settings read as none: the snapshot still works, so the
  // settings page can repair them.
  db_.exec("INSERT INTO settings VALUES('feishu_config','{not json')");
  auto broken = library::build_snapshot(db_.conn(), host_, library::SnapshotInputs{0, false, &admitted_, signer_.key()});
  ASSERT_TRUE(broken) << broken.error().message();
  EXPECT_EQ(json::parse(*broken)["feishu"]["baseToken"], "");
}

TEST_F(SnapshotTest, ListsTheirOrdersAndLimits) {
  // One transaction around the 230 inserts spares a commit for each row.
  db_.exec("BEGIN");
  // Five more than the limit of 20. The first row stored is cap-99 and the last is cap-75, so
  // sorting by id would give the reverse of the storage order.
  for (int i = 0; i < 25; ++i) {
    // ids that sort against the storage order
    db_.exec("INSERT INTO captures VALUES(?,?)", "cap-" + std::to_string(99 - i),
             json{{"platform", "douyin"}, {"n", i}}.dump(2));
  }
  // Five more than the limit of 200. d0 to d2 carry the update time 2030 and d3 to d204 carry
  // 2020, so the expected order is d2, d1, d0, then d204 downwards; d7 to d3 fall off the end.
  for (int i = 0; i < 205; ++i) {
    db_.exec("INSERT INTO publish_drafts(id,asset_id,platform,title,body,tags_json,ai_declared,created_at,updated_at) "
             "VALUES(?,NULL,'douyin','t','b','[\"话题\"]',?,'c',?)",
             "d" + std::to_string(i), static_cast<std::int64_t>(i % 2), i < 3 ? std::string("2030") : std::string("2020"));
  }
  db_.exec("COMMIT");
  // g1 has two wrong spellings, of which the snapshot shows the first; g2 has none, which shows as
  // null.
  db_.exec("INSERT INTO glossary_terms VALUES('g1',NULL,'[\"错词\",\"另一个\"]','对词','t')");
  db_.exec("INSERT INTO glossary_terms VALUES('g2',NULL,'[]','空','t')");
  db_.exec("INSERT INTO collections(id,name,platform,created_at,updated_at) VALUES('c2','b','douyin','t','t'),"
           "('c1','a','douyin','t','t'),('c3','B','douyin','t','t')");
  db_.exec("INSERT INTO creator_accounts VALUES('ca1','douyin','老号','h1',NULL,'2020'),"
           "('ca2','xiaohongshu','新号','','https://a/b.png','2024')");
  // The 'p' pairing is stored before the 'a' one, so the expected order below is that of storage
  // and not of the ids.
  db_.exec("INSERT INTO bridge_pairings VALUES(?,?,'Chromium','t','t')", std::string(32, 'p'), std::string(64, '0'));
  db_.exec("INSERT INTO bridge_pairings VALUES(?,?,'Chromium','t','t')", std::string(32, 'a'), std::string(64, '0'));
  // The profile holds a nested array and a null, to show that the stored JSON comes through whole
  // and not just its known members.
  db_.exec("INSERT INTO brand_personas VALUES('p1','旧','{\"name\":\"旧\",\"extra\":[1,{\"k\":null}]}','2020')");
  db_.exec("INSERT INTO brand_personas VALUES('p2','新','{\"name\":\"新\"}','2024')");

  const json s = snapshot();
  ASSERT_EQ(s["captures"].size(), 20u);
  // n is 0, so the oldest stored capture leads. The envelope was stored as indented text and must
  // come back as an object, not as a string.
  EXPECT_EQ(s["captures"][0], (json{{"id", "cap-99"}, {"envelope", {{"platform", "douyin"}, {"n", 0}}}}));
  // Index 19 is the row with i = 19, and 99 - 19 = 80.
  EXPECT_EQ(s["captures"][19]["id"], "cap-80");

  ASSERT_EQ(s["publishDrafts"].size(), 200u);
  EXPECT_EQ(s["publishDrafts"][0]["id"], "d2");  // newest update first, then the newest row
  // The three rows of 2030 fill indexes 0 to 2, so index 3 is the newest row among those of 2020.
  EXPECT_EQ(s["publishDrafts"][3]["id"], "d204");
  EXPECT_EQ(s["publishDrafts"][0]["tags"], json::array({"话题"}));
  // The flag was stored as i % 2: d2 gives 0 and so false, d1 at the next index gives 1 and so
  // true. Both must be JSON booleans, not numbers.
  EXPECT_EQ(s["publishDrafts"][0]["aiDeclared"], false);
  EXPECT_EQ(s["publishDrafts"][1]["aiDeclared"], true);
  EXPECT_TRUE(s["publishDrafts"][0]["assetId"].is_null());

  EXPECT_EQ(s["glossary"], json::parse(R"([{"wrong":"错词","right":"对词"},{"wrong":null,"right":"空"}])"));
  // Names sort by byte value, so the capital B comes before a and b; an order that ignored case
  // would put a first.
  EXPECT_EQ(s["collections"], json::parse(R"([{"id":"c3","name":"B"},{"id":"c1","name":"a"},{"id":"c2","name":"b"}])"));
  EXPECT_EQ(s["creatorAccounts"][0], json::parse(R"({"id":"ca2","platform":"xiaohongshu","nickname":"新号",
      "handle":"","avatarUrl":"https://a/b.png","updatedAt":"2024"})"));
  EXPECT_EQ(s["pairings"], json::array({std::string(32, 'p'), std::string(32, 'a')}));
  EXPECT_EQ(s["personas"], json::parse(R"([{"id":"p2","profile":{"name":"新"}},
      {"id":"p1","profile":{"name":"旧","extra":[1,{"k":null}]}}])"));

  // After the first 20 are applied, the other five come.
  db_.exec("DELETE FROM captures WHERE rowid IN (SELECT rowid FROM captures ORDER BY rowid LIMIT 20)");
  // The 20 lowest rowids are cap-99 to cap-80, exactly the ones shown above, which leaves cap-79
  // to cap-75.
  EXPECT_EQ(snapshot()["captures"].size(), 5u);
}

TEST_F(SnapshotTest, AssetsNewestFirstWithJobsAndRulesInForce) {
  ASSERT_TRUE(db::save_asset(db_.conn(), asset_doc("old", "douyin", "w1", "旧")));
  ASSERT_TRUE(db::save_asset(db_.conn(), asset_doc("new", "douyin", "w2", "新")));
  // Sets the update time of "old" far back, so the expected order rests on the times and not on
  // two saves made moments apart.
  db_.exec("UPDATE assets SET updated_at='2020-01-01T00:00:00+00:00' WHERE id='old'");
  db_.exec("INSERT INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
           "VALUES('j1','new','asr_cloud','k1','running','t','t')");
  db_.exec("INSERT INTO checkpoints VALUES('j1','{\"frames\":[\"x\"]}')");
  // Accepted under the same key that snapshot() passes as rules_key, so the stored package can
  // replace the built-in rules in the reply.
  auto accepted = trust::accept_capture_rules(
      db_.conn(), signer_.envelope(test_package("2099.1", "2099-01-01T00:00:00Z")), signer_.key());
  ASSERT_TRUE(accepted) << accepted.error().chain();

  const json s = snapshot();
  ASSERT_EQ(s["assets"].size(), 2u);
  EXPECT_EQ(s["assets"][0]["id"], "new");
  EXPECT_EQ(s["assets"][1]["id"], "old");
  EXPECT_EQ(s["assets"][0]["title"], "新");
  // The checkpoint lives in a table of its own under the job's id; it is embedded in the job as
  // parsed JSON.
  EXPECT_EQ(s["jobs"], json::parse(R"([{"id":"j1","assetId":"new","type":"asr_cloud","key":"k1",
      "status":"running","checkpoint":{"frames":["x"]}}])"));
  EXPECT_EQ(s["rules"]["ruleVersion"], "2099.1");
}

TEST_F(SnapshotTest, AdmitsValidMediaFilesOnce) {
  TempDir elsewhere;
  const fs::path image0 = managed_file("jpg", db_.cache());
  const fs::path image1 = managed_file("png", db_.cache());
  const fs::path audio = managed_file("m4a", db_.cache());
  const fs::path outside = managed_file("mp4", elsewhere.path());
  // A well-formed name inside the cache, but no file is ever written there, so only its absence
  // can keep it out.
  const fs::path missing = db_.cache() / (base::new_uuid_text() + ".mp4");
  json note = asset_doc("note", "douyin", "w-note");
  note["contentType"] = "image_note";
  ASSERT_TRUE(db::save_asset(db_.conn(), note));
  ASSERT_TRUE(db::save_asset(db_.conn(), asset_doc("out", "douyin", "w-out")));
  ASSERT_TRUE(db::save_asset(db_.conn(), asset_doc("gone", "douyin", "w-gone")));
  // Position 1 is inserted before position 0, so localImages comes out right only if it is ordered
  // by the position column.
  db_.exec("INSERT INTO media VALUES('douyin','w-note',1,?)", image1.string());
  db_.exec("INSERT INTO media VALUES('douyin','w-note',0,?)", image0.string());
  // The audio path sits on the asset row while the images are media rows; files from both places
  // must be admitted.
  db_.exec("UPDATE assets SET audio_local_path=? WHERE id='note'", audio.string());
  db_.exec("INSERT INTO media VALUES('douyin','w-out',0,?)", outside.string());
  db_.exec("INSERT INTO media VALUES('douyin','w-gone',0,?)", missing.string());

  const json s = snapshot();
  ASSERT_EQ(s["assets"].size(), 3u);
  std::map<std::string, json> by_id;
  // Looked up by id, because the order of three assets saved in a row is not what this test is
  // about.
  for (const json& a : s["assets"]) by_id[a["id"]] = a;
  EXPECT_EQ(by_id["out"]["mediaLocalPath"], outside.string()) << "listed although not admitted";
  EXPECT_EQ(by_id["note"]["localImages"], json::array({image0.string(), image1.string()}));
  std::vector<fs::path> admitted = host_.admitted();
  // Both lists are sorted since the order of admission is not part of the contract; the comparison
  // still catches a file admitted twice.
  std::sort(admitted.begin(), admitted.end());
  std::vector<fs::path> expected = {image0, image1, audio};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(admitted, expected);

  // The next poll admits nothing again, even when a check would now fail.
  db_.exec("DELETE FROM cache_roots");
  // With no cache root left a fresh check would refuse these files, so a count that stays at 3
  // comes from the memory in admitted_.
  snapshot();
  EXPECT_EQ(host_.admitted().size(), 3u);
  // A new window (a new scope and memory) is checked afresh.
  db_.exec("INSERT INTO cache_roots VALUES(?)", db_.cache().string());
  ScriptedAppHost other_host;
  library::AdmittedFiles other_memory;
  auto text = library::build_snapshot(db_.conn(), other_host, library::SnapshotInputs{1, false, &other_memory, signer_.key()});
  ASSERT_TRUE(text);
  EXPECT_EQ(other_host.admitted().size(), 3u);
}

// An unchanged library is answered with the last reply; every kind of change
// is seen by the next poll: a write of this connection (also one rolled
// back), a commit of another connection to the same file, the probe's answer
// and the port.
TEST_F(SnapshotTest, LastReplyServesOnlyAnUnchangedLibrary) {
  ASSERT_TRUE(db::save_asset(db_.conn(), asset_doc("a", "douyin", "w-a")));
  const json first = snapshot();
  EXPECT_EQ(snapshot(), first);
  // While a text is held, an unchanged library shares it rather than copying.
  library::SnapshotInputs same{1, false, &admitted_, signer_.key()};
  auto kept = library::snapshot_text(db_.conn(), host_, same);
  ASSERT_TRUE(kept);
  auto again = library::snapshot_text(db_.conn(), host_, same);
  ASSERT_TRUE(again);
  // Compares the pointers, not the contents: both calls must hand out the very same string object.
  EXPECT_EQ(kept->get(), again->get());

  db_.exec("UPDATE assets SET title='改' WHERE id='a'");
  auto changed = library::snapshot_text(db_.conn(), host_, same);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->get(), kept->get());
  // A reader still holding the earlier text keeps it intact; the change produced a new string and
  // did not alter the shared one.
  EXPECT_EQ(**kept, **again);
  EXPECT_EQ(snapshot()["assets"][0]["title"], "改");

  db_.exec("BEGIN");
  db_.exec("UPDATE assets SET title='撤销' WHERE id='a'");
  db_.exec("ROLLBACK");
  // The rolled-back title must not stick in a kept reply, so the earlier title is expected again.
  EXPECT_EQ(snapshot()["assets"][0]["title"], "改");

  sqlite3* other = nullptr;
  // Opens the same file by the name SQLite reports for this connection. The write below is made
  // outside db_, so the snapshot must notice a commit that its own connection did not make.
  ASSERT_EQ(sqlite3_open_v2(sqlite3_db_filename(db_.conn(), "main"), &other, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  const std::string insert = "INSERT INTO bridge_pairings VALUES('" + std::string(32, 'q') + "','" +
                             std::string(64, '0') + "','Chromium','t','t')";
  ASSERT_EQ(sqlite3_exec(other, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(snapshot()["pairings"], json::array({std::string(32, 'q')}));

  // Nothing is written between these two calls; the probe's answer alone must be enough to replace
  // the last reply, and below the port alone.
  EXPECT_EQ(snapshot(true)["feishu"]["cliAvailable"], true);
  EXPECT_EQ(snapshot(false)["feishu"]["cliAvailable"], false);
  library::SnapshotInputs inputs{47000, false, &admitted_, signer_.key()};
  auto text = library::build_snapshot(db_.conn(), host_, inputs);
  ASSERT_TRUE(text);
  EXPECT_EQ(json::parse(*text)["port"], 47000);
}

// The Feishu view goes with the reply: a stored secret whose key comes back
// without a write (a keyring opened after the start) shows as set on the
// next poll, and as unreadable again only when the key is gone from a fresh
// key store.
// The window keeps the tag of its last reply, not its text: a page that
// holds the reply gets none, one that does not gets the same text again.
TEST_F(SnapshotTest, KeepsTheTagOfTheLastReplyNotItsText) {
  ASSERT_TRUE(db::save_asset(db_.conn(), asset_doc("a", "douyin", "w-a")));
  library::SnapshotInputs inputs{1, false, &admitted_, signer_.key()};
  auto first = library::snapshot_reply(db_.conn(), host_, inputs, "");
  ASSERT_TRUE(first && first->text && !first->tag.empty());
  // A copy, because the shared text is about to be released and is compared again later.
  const std::string text = *first->text;
  // While the text is being sent, another caller shares it.
  auto shared = library::snapshot_reply(db_.conn(), host_, inputs, "");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->text.get(), first->text.get());
  // Watches the string without owning it. Once both replies are reset it must be expired, which
  // proves that nothing inside the library still holds the text.
  const std::weak_ptr<const std::string> sent = first->text;
  shared->text.reset();
  first->text.reset();
  EXPECT_TRUE(sent.expired());

  auto held = library::snapshot_reply(db_.conn(), host_, inputs, first->tag);
  ASSERT_TRUE(held);
  // A null text with the same tag tells the page that the copy it holds is current.
  EXPECT_EQ(held->text, nullptr);
  EXPECT_EQ(held->tag, first->tag);
  // No tag and a tag that is not the current one are treated alike: the full text is sent, and
  // since the library is unchanged both text and tag equal the first ones.
  for (const std::string other : {"", "8-1234"}) {
    auto again = library::snapshot_reply(db_.conn(), host_, inputs, other);
    ASSERT_TRUE(again && again->text) << other;
    EXPECT_EQ(*again->text, text) << other;
    EXPECT_EQ(again->tag, first->tag) << other;
  }

  db_.exec("UPDATE assets SET title='改' WHERE id='a'");
  // The page's tag is now out of date, so it gets a new text under a new tag.
  auto changed = library::snapshot_reply(db_.conn(), host_, inputs, first->tag);
  ASSERT_TRUE(changed && changed->text);
  EXPECT_NE(changed->tag, first->tag);
  EXPECT_EQ(json::parse(*changed->text)["assets"][0]["title"], "改");
}

TEST_F(SnapshotTest, FeishuSecretReadableLaterIsSeenWithoutAWrite) {
  const fs::path key = db_.root() / "config" / "Vantrel" / "secret.key";
  const fs::path away = db_.root() / "away.key";
  const feishu::DataKeys::Config config{false, key, std::chrono::seconds(5)};
  // The key store override is global, so it is cleared on every way out of the test, including an
  // ASSERT that returns early.
  struct Restore {
    ~Restore() { feishu::set_data_keys_for_testing(nullptr); }
  } restore;
  feishu::DataKeys writer(config);
  feishu::set_data_keys_for_testing(&writer);
  ASSERT_TRUE(feishu::save_feishu_config(db_.conn(),
                                         {{"mode", "cli"}, {"baseToken", "bascnAbc1234"},
                                          {"assetTableId", "tblAbc123"}, {"appSecret", "secret-1"}},
                                         false));
  // Saving the secret must have created the key file, as rename throws when there is none. Moving
  // it away leaves a stored secret that cannot be read.
  fs::rename(key, away);
  feishu::DataKeys reader(config);  // nothing cached
  feishu::set_data_keys_for_testing(&reader);
  EXPECT_EQ(snapshot()["feishu"]["hasSecret"], false);
  // Asked twice, so that the later change to true is measured against a poll that repeated the
  // last answer.
  EXPECT_EQ(snapshot()["feishu"]["hasSecret"], false);
  fs::rename(away, key);
  // Only the key file moved back and the database was not touched, so a reply reused on the
  // database's state alone would still say false.
  EXPECT_EQ(snapshot()["feishu"]["hasSecret"], true);
}

// A file that failed the check is checked again on every poll, also when the
// library did not change, and admitted once it is there.
TEST_F(SnapshotTest, FileThatAppearsLaterIsAdmittedWithoutAWrite) {
  // The path goes into the database now, but the file is written only after the first snapshot.
  const fs::path later = db_.cache() / (base::new_uuid_text() + ".mp4");
  ASSERT_TRUE(db::save_asset(db_.conn(), asset_doc("a", "douyin", "w-a")));
  db_.exec("INSERT INTO media VALUES('douyin','w-a',0,?)", later.string());
  const json first = snapshot();
  EXPECT_TRUE(host_.admitted().empty());
  write_file(later, "media");
  // The reply is the same as before, yet this poll has to admit the file: checking files must not
  // be skipped when the text is reused.
  EXPECT_EQ(snapshot(), first);
  EXPECT_EQ(host_.admitted(), std::vector<fs::path>{later});
  snapshot();
  EXPECT_EQ(host_.admitted().size(), 1u);
}

TEST(TopLevelJsonMembers, FindsOnlyTopLevelValues) {
  const std::array<std::string_view, 2> keys = {"mediaLocalPath", "localImages"};
  // values[i] answers keys[i], as a view of the raw JSON text with its quotes and escapes. The
  // array is reused across cases, so an absent member must also clear what the case before left
  // there.
  std::array<std::optional<std::string_view>, 2> values;
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> path;
    std::optional<std::string> images;
  };
  // Among the valid texts, the second has both names only nested plus a top-level null, which
  // gives the text "null" while an absent member gives nullopt. The third hides a member in a
  // string behind escaped quotes, then ends a string with an escaped backslash, whose closing
  // quote must still count. The refused ones are cut short, not an object, followed by extra text,
  // empty or lacking a value.
  const std::vector<Case> cases = {
      {R"({"mediaLocalPath":"/c/a.mp4","localImages":[]})", true, R"("/c/a.mp4")", "[]"},
      {R"({"x":{"mediaLocalPath":"/evil"},"mediaCandidates":[{"localImages":["/e"]}],"mediaLocalPath":null})", true,
       "null", std::nullopt},
      {R"({"title":"\"mediaLocalPath\":\"/evil\"","t2":"a\\","mediaLocalPath":"/c/\"q\".mp4"})", true,
       R"("/c/\"q\".mp4")", std::nullopt},
      {R"({ "mediaLocalPath" : "/c/b.mp4" , "n" : -1.5e3 , "b" : true , "localImages" : [ "/c/1.jpg" ] })", true,
       R"("/c/b.mp4")", R"([ "/c/1.jpg" ])"},
      {R"({})", true, std::nullopt, std::nullopt},
      {R"({"title":"unterminated)", false, std::nullopt, std::nullopt},
      {R"({"a":[1,2})", false, std::nullopt, std::nullopt},
      {R"(["mediaLocalPath","/c/a.mp4"])", false, std::nullopt, std::nullopt},
      {R"({"a":1} trailing)", false, std::nullopt, std::nullopt},
      {"", false, std::nullopt, std::nullopt},
      {R"({"a":})", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const bool ok = library::top_level_json_members(c.text, keys, values);
    EXPECT_EQ(ok, c.ok) << c.text;
    // After a refusal the contents of values are not part of the contract, so they are not looked
    // at.
    if (!c.ok) continue;
    EXPECT_EQ(values[0] ? std::optional<std::string>(*values[0]) : std::nullopt, c.path) << c.text;
    EXPECT_EQ(values[1] ? std::optional<std::string>(*values[1]) : std::nullopt, c.images) << c.text;
  }
}

TEST_F(SnapshotTest, PathsInsideCapturedDataAreNotAdmitted) {
  // A real file with a valid name inside the cache: nothing but where its path stands in the
  // document can keep it out.
  const fs::path inner = managed_file("mp4", db_.cache());
  json doc = asset_doc("a", "douyin", "w-a");
  doc["mediaCandidates"] = json::array({{{"mediaLocalPath", inner.string()}, {"localImages", {inner.string()}}}});
  // The title contains text that looks just like the member, so a plain text search for the name
  // would find this path.
  doc["title"] = "\"mediaLocalPath\":\"" + inner.string() + "\"";
  ASSERT_TRUE(db::save_asset(db_.conn(), doc));
  const json s = snapshot();
  ASSERT_EQ(s["assets"].size(), 1u);
  EXPECT_TRUE(host_.admitted().empty());
}

}  // namespace
}  // namespace vantrel::testing
