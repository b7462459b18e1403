// applyCapture against a real library: the health-report matrix of
// emptyRate and total, the retry after a retirement, receipts, the platform
// check and comment merging. Rule packages are signed with a key pair made
// at run time.
#include "library/capture_apply.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/sql.h"
#include "library/core_fixture.h"
#include "trust/rules.h"
#include "trust/signing.h"

namespace vantrel::testing {
namespace {

using nlohmann::json;

// Feeds captures to library::apply_capture on a fresh database and checks both the reply and the
// rows left behind. The constructor stores two signed rule packages; a test then puts an envelope
// row into captures and calls the operation with matching arguments. A success, including one that
// answers retry, is committed, while an error rolls the whole call back. The tests therefore tell
// the outcomes apart by what remains: the asset and comment rows, the capture itself, its receipt
// and the rate kept for the rule version.
class ApplyCaptureTest : public ::testing::Test {
 protected:
  // The set-up runs in the constructor body because install() needs signer_, which is declared
  // after db_ and is ready only once all members are initialised.
  ApplyCaptureTest() { reset_db(); }

  // A new library with two stored packages, "2099.2" in force.
  void reset_db() {
    db_ = std::make_unique<CoreDb>();
    // Both versions are needed: a test that retires 2099.2 expects 2099.1 to take its place.
    install("2099.1", "2099-01-01T00:00:00Z");
    install("2099.2", "2099-02-01T00:00:00Z");
  }

  // Signs the package and has it checked with the same signer's key. ASSERT_TRUE returns from a
  // void function, so a failure here ends install() but not the caller.
  void install(const std::string& version, const std::string& published_at) {
    auto r = trust::accept_capture_rules(db_->conn(), signer_.envelope(test_package(version, published_at)),
                                         signer_.key());
    ASSERT_TRUE(r) << r.error().chain();
  }

  // Stores an envelope with no items, since the assets under test come from the arguments; the
  // platform is what the operation compares them with. The INSERT names no columns, so it depends
  // on captures having exactly two, the id first.
  void store_capture(const std::string& id, const std::string& platform = "douyin") {
    db_->exec("INSERT INTO captures VALUES(?,?)", id, json{{"platform", platform}, {"items", json::array()}}.dump());
  }

  // Arguments that succeed once "cap-1" is stored: the version in force, a rate of 0.0 and a total
  // of 10, too large for the small-total exception. Tests change or erase single members, so a
  // failure comes from that one change.
  json args(json assets = json::array()) {
    return json{{"id", "cap-1"}, {"ruleVersion", "2099.2"}, {"emptyRate", 0.0}, {"total", 10},
                {"assets", std::move(assets)}};
  }

  // A retry answer is a successful result, so the transaction commits and the retirement of the
  // version lasts beyond the call.
  Result<json> apply(const json& a) {
    return db_->in_transaction([&](sqlite3* conn) { return library::apply_capture(conn, a, signer_.key()); });
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. When the query
  // fails it returns -1, which matches none of the rates the tests expect.
  double stored_rate(const std::string& version) {
    auto r = db::query_one(db_->conn(), "SELECT empty_rate FROM rule_cache WHERE rule_version=?",
                           [](const db::Statement& s) { return s.column_double(0); }, version);
    EXPECT_TRUE(r);
    return r ? *r : -1;
  }

  std::unique_ptr<CoreDb> db_;
  // One key pair serves the whole test: the packages are signed with it, and apply_capture gets
  // the same key to check them.
  TestSigner signer_;
};

TEST_F(ApplyCaptureTest, EmptyRateAndTotalDecideTheHealthReport) {
  struct Case {
    const char* name;
    // A null here means that the member is erased from the arguments, not sent as null.
    json empty_rate;
    // An empty optional leaves total out altogether.
    std::optional<json> total;
    // What happens: "skip" (assets stored, rate not recorded), "record"
    // (assets stored, rate recorded), "retire" (rate recorded, version
    // retired, reply retry), or an error text.
    std::string outcome;
  };
  // The total counts as small only as a non-negative integer: 2.0, -1, the text "2" and a missing
  // total all let the high rate retire the version. Range checking comes after the skip, so 1.5
  // with one item passes and 1.5 with five fails. -0.1 isn't a high rate, so its single item can't
  // skip the check.
  const std::vector<Case> cases = {
      {"high rate, two items", 0.5, json(2), "skip"},
      {"high rate, zero items", 0.5, json(0), "skip"},
      {"high rate, three items", 0.5, json(3), "retire"},
      {"high rate, two as a fraction", 0.5, json(2.0), "retire"},
      {"high rate, no total", 0.5, std::nullopt, "retire"},
      {"high rate, negative total", 0.5, json(-1), "retire"},
      {"high rate, total as text", 0.5, json("2"), "retire"},
      {"integer rate 1, five items", 1, json(5), "retire"},
      {"low rate, one item", 0.3, json(1), "record"},
      {"limit itself, one item", 0.4, json(1), "record"},
      {"out of range, skipped call checks nothing", 1.5, json(1), "skip"},
      {"out of range, reported", 1.5, json(5), "Invalid empty rate"},
      {"negative rate", -0.1, json(1), "Invalid empty rate"},
      {"rate as text", "0.5", json(1), "emptyRate"},
      {"rate missing", nullptr, json(1), "emptyRate"},
  };
  // Stored once, outside the savepoints, so the rollback at the end of a case brings the capture
  // back for the next one.
  store_capture("cap-1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same state (a retirement changes the rules):
    // the case runs inside a savepoint that is rolled back afterwards, and
    // the operation inside a nested one, rolled back on failure as the
    // dispatcher does.
    db_->exec("SAVEPOINT test_case");
    // One asset is enough to show whether the call stored its data or left the tables alone.
    json a = args(json::array({asset_doc("a1", "douyin", "w1")}));
    if (c.empty_rate.is_null()) {
      a.erase("emptyRate");
    } else {
      a["emptyRate"] = c.empty_rate;
    }
    if (c.total) {
      a["total"] = *c.total;
    } else {
      a.erase("total");
    }

    db_->exec("SAVEPOINT op");
    // Called directly and not through apply(), which begins a transaction of its own; SQLite
    // refuses a BEGIN while the savepoint already holds one open.
    auto r = library::apply_capture(db_->conn(), a, signer_.key());
    // ROLLBACK TO undoes the changes but keeps the savepoint on the stack, so the RELEASE that
    // follows is needed after success and failure alike.
    if (!r) db_->exec("ROLLBACK TO op");
    db_->exec("RELEASE op");
    if (c.outcome == "skip" || c.outcome == "record") {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, (json{{"retry", false}}));
      EXPECT_EQ(db_->count("SELECT COUNT(*) FROM assets WHERE id='a1'"), 1);
      EXPECT_EQ(db_->count("SELECT COUNT(*) FROM captures"), 0);
      // A skipped report leaves the rate at its initial 0.0, although the call sent 0.5 or 1.5.
      // The number is read from the case only for "record", where it is 0.3 or 0.4.
      EXPECT_DOUBLE_EQ(stored_rate("2099.2"), c.outcome == "skip" ? 0.0 : c.empty_rate.get<double>());
    } else if (c.outcome == "retire") {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, (json{{"retry", true}}));
      EXPECT_EQ(db_->count("SELECT COUNT(*) FROM assets"), 0);
      // The capture must outlive a retry answer, because the caller sends the same id again with
      // the next rules.
      EXPECT_EQ(db_->count("SELECT COUNT(*) FROM captures WHERE id='cap-1'"), 1);
      EXPECT_EQ(db_->count("SELECT COUNT(*) FROM capture_receipts"), 0);
      EXPECT_EQ(db_->count("SELECT COUNT(*) FROM rule_state WHERE version='2099.2' AND rejected=1"), 1);
    } else {
      ASSERT_FALSE(r);
      // The whole message is compared, so "emptyRate" is the complete text of that error and not a
      // part of a longer one.
      EXPECT_EQ(r.error().message(), c.outcome);
      EXPECT_EQ(db_->count("SELECT COUNT(*) FROM assets"), 0);
      EXPECT_EQ(db_->count("SELECT COUNT(*) FROM captures"), 1);
      EXPECT_DOUBLE_EQ(stored_rate("2099.2"), 0.0);
    }
    // Also puts a retired 2099.2 back in force. Without this, the cases after the first "retire"
    // would fail for naming a version that is no longer active.
    db_->exec("ROLLBACK TO test_case");
    db_->exec("RELEASE test_case");
  }
}

TEST_F(ApplyCaptureTest, RetiredVersionLeavesThePreviousOneInForce) {
  store_capture("cap-1");
  json a = args(json::array({asset_doc("a1", "douyin", "w1")}));
  // With the default total of 10 the small-total exception doesn't apply, so 0.9 retires 2099.2.
  a["emptyRate"] = 0.9;
  auto r = apply(a);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["retry"], true);
  // Asked on the same connection after the commit, so the answer reflects the stored retirement.
  auto rules = trust::active_capture_rules(db_->conn(), signer_.key());
  ASSERT_TRUE(rules);
  EXPECT_EQ((*rules)["ruleVersion"], "2099.1");

  // The page normalises again with the rules now in force.
  a["ruleVersion"] = "2099.1";
  a["emptyRate"] = 0.0;
  // The same capture id and asset go through the second time, which works only because the retry
  // answer left the capture row in place.
  r = apply(a);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["retry"], false);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM assets WHERE id='a1'"), 1);
}

TEST_F(ApplyCaptureTest, OtherRuleVersionFailsBeforeTheRateIsRecorded) {
  store_capture("cap-1");
  json a = args(json::array({asset_doc("a1", "douyin", "w1")}));
  // 2099.1 is installed and properly signed, but 2099.2 is in force; being known isn't enough for
  // a version to be accepted.
  a["ruleVersion"] = "2099.1";
  // A rate that would be recorded under the active version, and different from the initial 0.0, so
  // a trace of it would show in the row.
  a["emptyRate"] = 0.3;
  auto r = apply(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Active rules changed, retry");
  EXPECT_DOUBLE_EQ(stored_rate("2099.1"), 0.0);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM captures"), 1);
}

TEST_F(ApplyCaptureTest, ArgumentFaultsInOrder) {
  store_capture("cap-1");
  struct Case {
    json args;
    std::string error;
  };
  json no_assets = args();
  no_assets.erase("assets");
  json assets_object = args();
  assets_object["assets"] = json::object();
  json no_version = args();
  no_version.erase("ruleVersion");
  // The errors follow the order of the checks. The "nope" case also lacks emptyRate and assets,
  // yet reports the missing row, so the capture is looked up before those are read. An id of the
  // wrong type, 5, counts as missing.
  const std::vector<Case> cases = {
      {json::object(), "Missing id"},
      {json{{"id", 5}}, "Missing id"},
      {json{{"id", "nope"}, {"ruleVersion", "2099.2"}}, db::NO_ROW_ERROR},
      {no_version, "Missing ruleVersion"},
      {no_assets, "assets"},
      {assets_object, "assets"},
  };
  for (const Case& c : cases) {
    auto r = apply(c.args);
    ASSERT_FALSE(r) << c.args.dump();
    EXPECT_EQ(r.error().message(), c.error) << c.args.dump();
  }
  // One check after the loop is enough: had any of the failing calls used up the capture, the
  // count would be 0.
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM captures"), 1);
}

TEST_F(ApplyCaptureTest, ReceiptListsDistinctWorksAndTheCaptureGoes) {
  store_capture("cap-1");
  json same_work = asset_doc("a3", "douyin", "w1");
  same_work["collectionId"] = "another";  // the same work in another collection is its own asset
  // The works arrive as w1, w2, w1: three assets are stored, but the receipt names w1 once.
  auto r = apply(args(json::array({asset_doc("a1", "douyin", "w1"), asset_doc("a2", "douyin", "w2"), same_work})));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(db_->text("SELECT work_ids FROM capture_receipts WHERE id='cap-1'"), "[\"w1\",\"w2\"]");
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM captures"), 0);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM assets"), 3);
  // The search index holds one row for each stored asset, not one for each work.
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM assets_fts"), 3);

  store_capture("cap-2");
  // A capture with no assets is still a valid one: it gets a receipt with an empty list and its
  // row is removed.
  json empty = args();
  empty["id"] = "cap-2";
  r = apply(empty);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ((*r)["retry"], false);
  EXPECT_EQ(db_->text("SELECT work_ids FROM capture_receipts WHERE id='cap-2'"), "[]");
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM captures"), 0);
}

TEST_F(ApplyCaptureTest, AssetOfAnotherPlatformStoresNothing) {
  struct Case {
    std::string envelope_platform;
    json second;
  };
  json no_platform = asset_doc("a2", "douyin", "w2");
  no_platform.erase("platform");
  // A missing platform is a mismatch just like a different one. In the last case envelope and
  // assets agree on "local" and are still refused, so agreement alone doesn't suffice.
  const std::vector<Case> cases = {
      {"douyin", no_platform},
      {"douyin", asset_doc("a2", "xiaohongshu", "w2")},
      {"local", asset_doc("a2", "local", "w2")},
  };
  for (const Case& c : cases) {
    // A failed call keeps its capture, so the row has to go before "cap-1" is stored again with
    // another platform.
    db_->exec("DELETE FROM captures");
    store_capture("cap-1", c.envelope_platform);
    // The first asset carries the envelope's platform, so in the first two cases the fault appears
    // only at the second.
    json first = asset_doc("a1", c.envelope_platform, "w1");
    auto r = apply(args(json::array({first, c.second})));
    ASSERT_FALSE(r) << c.second.dump();
    EXPECT_EQ(r.error().message(), "Capture mismatch");
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM assets"), 0) << "the first asset is rolled back too";
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM captures"), 1);
  }
}

TEST_F(ApplyCaptureTest, CommentsMergeByIdAndNormaliseTheirMembers) {
  store_capture("cap-1");
  json a = args(json::array({asset_doc("a1", "douyin", "w1")}));
  // Likes are kept only as a non-negative integer that the column can hold; -3, 2.5 and
  // 18446744073709551615 become 0. A createdAt that isn't text becomes NULL. A missing or null
  // author gets the anonymous name, while an empty one is stored as it is.
  a["comments"] = json::array({
      {{"id", "k1"}, {"workId", "w1"}, {"content", "first"}, {"authorName", "Ann"}, {"likes", 10},
       {"createdAt", "2024-01-01"}},
      {{"id", "k2"}, {"workId", "w1"}, {"content", "neg"}, {"likes", -3}, {"createdAt", 5}},
      {{"id", "k3"}, {"workId", "w1"}, {"content", "frac"}, {"likes", 2.5}, {"authorName", nullptr}},
      {{"id", "k4"}, {"workId", "w1"}, {"content", "huge"}, {"likes", 18446744073709551615ULL}},
      {{"id", "k5"}, {"workId", "w1"}, {"content", "empty author"}, {"authorName", ""}},
  });
  ASSERT_TRUE(apply(a));

  EXPECT_EQ(db_->text("SELECT author_name||'|'||likes||'|'||created_at FROM asset_comments WHERE id='k1'"),
            "Ann|10|2024-01-01");
  // In SQL, joining text with NULL gives NULL, so created_at goes through ifnull to keep the other
  // two values visible.
  EXPECT_EQ(db_->text("SELECT author_name||'|'||likes||'|'||ifnull(created_at,'NULL') FROM asset_comments "
                     "WHERE id='k2'"),
            "匿名用户|0|NULL");
  // 2.5 is not cut down to 2; a fraction counts as no usable number.
  EXPECT_EQ(db_->count("SELECT likes FROM asset_comments WHERE id='k3'"), 0);
  EXPECT_EQ(db_->text("SELECT author_name FROM asset_comments WHERE id='k3'"), "匿名用户");
  EXPECT_EQ(db_->count("SELECT likes FROM asset_comments WHERE id='k4'"), 0);
  EXPECT_EQ(db_->text("SELECT author_name FROM asset_comments WHERE id='k5'"), "");

  // The same comment again, from another capture: fewer likes, new text, no
  // author name.
  store_capture("cap-2");
  json again = args();
  again["id"] = "cap-2";
  again["comments"] = json::array(
      {{{"id", "k1"}, {"workId", "other"}, {"content", "edited"}, {"authorName", ""}, {"likes", 3},
        {"createdAt", "2030-01-01"}}});
  ASSERT_TRUE(apply(again));
  // The first capture fixes platform, work and creation time, so "other" and 2030 are ignored. The
  // text is replaced, likes keep the larger of 10 and 3, and the empty author doesn't overwrite
  // "Ann".
  EXPECT_EQ(db_->text("SELECT platform||'|'||work_id||'|'||author_name||'|'||content||'|'||likes||'|'||created_at "
                     "FROM asset_comments WHERE id='k1'"),
            "douyin|w1|Ann|edited|10|2024-01-01");
}

// A comment captured again without any author name keeps the stored name; a
// later capture that has one brings it in.
TEST_F(ApplyCaptureTest, ACommentCapturedAgainWithoutAnAuthorKeepsTheStoredOne) {
  const struct {
    json author;  // the authorName member of the repeated capture; null: none at all
    const char* stored;
  } cases[] = {
      {nullptr, "Ann"},
      {json(7), "Ann"},
      {json(""), "Ann"},
      {json("Bob"), "Bob"},
  };
  // Numbers the captures across all cases, two for each, so every call in the loop has an id of
  // its own: cap-1 to cap-8.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.author.dump());
    // Clears k1 so that the first capture of the case inserts it afresh and the second one meets
    // exactly the name "Ann".
    db_->exec("DELETE FROM asset_comments");
    for (const json& author : {json("Ann"), c.author}) {
      const std::string capture = "cap-" + std::to_string(++round);
      store_capture(capture);
      json a = args();
      a["id"] = capture;
      json comment = {{"id", "k1"}, {"workId", "w1"}, {"content", "text"}};
      // A null leaves the member out; the 7 is sent as it is and has the same effect as no name.
      if (!author.is_null()) comment["authorName"] = author;
      a["comments"] = json::array({comment});
      ASSERT_TRUE(apply(a));
    }
    EXPECT_EQ(db_->text("SELECT author_name FROM asset_comments WHERE id='k1'"), c.stored);
  }
  // A first capture without a name is stored as the anonymous user.
  db_->exec("DELETE FROM asset_comments");
  store_capture("cap-last");
  json a = args();
  a["id"] = "cap-last";
  a["comments"] = json::array({{{"id", "k9"}, {"workId", "w1"}, {"content", "text"}}});
  ASSERT_TRUE(apply(a));
  EXPECT_EQ(db_->text("SELECT author_name FROM asset_comments WHERE id='k9'"), "匿名用户");
}

TEST_F(ApplyCaptureTest, CommentFaultsRollBackTheWholeCapture) {
  struct Case {
    std::string envelope_platform_json;  // the stored envelope
    json comments;
    std::string error;
  };
  // In the fourth case a valid comment precedes the 7, which isn't an object and so has no id; the
  // count of 0 below shows that the valid one is undone as well. The last case fails with an empty
  // comment list, so the platform is read before any comment.
  const std::vector<Case> cases = {
      {R"({"platform":"douyin"})", json::array({{{"workId", "w"}, {"content", "c"}}}), "Missing id"},
      {R"({"platform":"douyin"})", json::array({{{"id", "k"}, {"content", "c"}}}), "Missing workId"},
      {R"({"platform":"douyin"})", json::array({{{"id", "k"}, {"workId", "w"}, {"content", 1}}}), "Missing content"},
      {R"({"platform":"douyin"})", json::array({{{"id", "k"}, {"workId", "w"}, {"content", "ok"}}, 7}), "Missing id"},
      {R"({"items":[]})", json::array(), "Missing platform"},
  };
  for (const Case& c : cases) {
    db_->exec("DELETE FROM captures");
    // Written as raw text because store_capture always adds a platform, which the last envelope
    // must lack.
    db_->exec("INSERT INTO captures VALUES('cap-1',?)", c.envelope_platform_json);
    json a = args();
    a["comments"] = c.comments;
    auto r = apply(a);
    ASSERT_FALSE(r) << c.comments.dump();
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM asset_comments"), 0);
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM capture_receipts"), 0);
  }
  // comments of another type are ignored
  json a = args();
  // The capture left by the last case has no platform, and the call still succeeds: with no assets
  // and a comments value that isn't an array, the platform isn't needed.
  a["comments"] = "none";
  ASSERT_TRUE(apply(a));
}

}  // namespace
}  // namespace vantrel::testing
