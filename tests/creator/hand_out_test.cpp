// The one-shot draft hand-out: live, expired and unreadable hand-outs, the
// manual fallback, and what stays stored afterwards.
#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "creator/hand_out.h"
#include "support/library_db.h"

namespace vantrel::creator {
namespace {

// Seeds settings and publish_drafts rows through the fixture, asks for a hand-out and compares the
// reply as JSON text. The request reads the settings row kept under pending_draft: plus the
// platform: a live one is answered and deleted, while an expired or unreadable one is deleted and,
// with manual set, gives way to a ready draft. The stored count after a call shows whether the
// delete was kept. GoogleTest builds a new fixture, and with it a new db object, for each test.
class HandOut : public ::testing::Test {
 protected:
  sqlite3* c() { return db.conn(); }
  // The value goes in as raw text, so broken JSON can be stored too; OR REPLACE lets a test store
  // again under the same key.
  void put(const std::string& platform, const std::string& value) {
    db.exec("INSERT OR REPLACE INTO settings VALUES(?,?)", "pending_draft:" + platform, value);
  }
  std::int64_t stored(const std::string& platform) {
    return db.count("SELECT COUNT(*) FROM settings WHERE key=?", "pending_draft:" + platform);
  }
  void draft(const std::string& id, const std::string& platform, const std::string& status,
             const std::string& updated_at) {
    db.exec("INSERT INTO publish_drafts VALUES(?,NULL,?,'video','标题','正文','[\"a\"]',0,?,'2026-01-01',?)", id,
            platform, status, updated_at);
  }
  std::string hand_out(const std::string& platform, bool manual) {
    auto r = hand_out_publish_draft(c(), platform, manual);
    return r ? r->dump() : "error: " + r.error().message();
  }
  // The offset counts from the real clock: 60000 leaves a minute for the test to run, -1 is
  // already past.
  std::string live(std::int64_t offset_ms) {
    return R"({"aiDeclared":true,"body":"b","createdAt":"t","expiresAt":)" +
           std::to_string(base::now_millis() + offset_ms) + R"(,"id":"d9","tags":[],"title":"x","extra":1})";
  }

  testing::LibraryDb db;
};

TEST_F(HandOut, LiveHandOutIsGivenOnce) {
  put("douyin", live(60000));
  put("xiaohongshu", live(60000));
  // expiresAt is left out of the reply, while the unknown member extra passes through.
  EXPECT_EQ(hand_out("douyin", false),
            R"({"draft":{"aiDeclared":true,"body":"b","createdAt":"t","extra":1,"id":"d9","tags":[],"title":"x"}})");
  EXPECT_EQ(stored("douyin"), 0);
  EXPECT_EQ(stored("xiaohongshu"), 1);  // other platforms untouched
  EXPECT_EQ(hand_out("douyin", false), R"({"draft":null})");
}

TEST_F(HandOut, LiveHandOutWinsOverManual) {
  draft("ready1", "douyin", "ready", "2026-02-01");
  put("douyin", live(60000));
  EXPECT_NE(hand_out("douyin", true).find(R"("id":"d9")"), std::string::npos);
}

TEST_F(HandOut, ExpiredAndUnreadableValues) {
  draft("old", "douyin", "ready", "2026-02-01");
  draft("new", "douyin", "ready", "2026-03-01");
  draft("pub", "douyin", "published", "2026-04-01");
  draft("xhs", "xiaohongshu", "ready", "2026-05-01");
  // Besides broken shapes, these show that expiresAt must be an integer that fits: 1.5e15 lies in
  // the future but is a float, and 9223372036854775808 is one more than the largest signed 64-bit
  // value.
  const std::vector<std::string> values = {
      live(-1),
      "not json",
      "[1]",
      R"({"id":"d"})",
      R"({"expiresAt":1.5e15})",
      R"({"expiresAt":9999999999999.0})",
      R"({"expiresAt":"99999999999999"})",
      R"({"expiresAt":9223372036854775808})",
  };
  for (const auto& v : values) {
    put("douyin", v);
    EXPECT_EQ(hand_out("douyin", false), R"({"draft":null})") << v;
    EXPECT_EQ(stored("douyin"), 0) << v;
    // The plain request deleted the value although it gave nothing, so it is stored again for the
    // manual one.
    put("douyin", v);
    std::string manual = hand_out("douyin", true);
    // The draft new wins: pub is later but published, and xhs is latest but belongs to another
    // platform.
    EXPECT_EQ(manual,
              R"({"draft":{"aiDeclared":false,"body":"正文","createdAt":"2026-01-01","id":"new","tags":["a"],"title":"标题"}})")
        << v;
  }
}

// The boundary on a clock of the test's own: a hand-out is live while now is
// before its expiresAt, and expired from that very millisecond on.
TEST_F(HandOut, ExpiresAtTheMillisecondItNames) {
  // Passed in as the clock, so a step of one millisecond cannot be blurred by running time.
  const std::int64_t now = 1'800'000'000'000;
  const auto value = [](std::int64_t expires_at) {
    return R"({"expiresAt":)" + std::to_string(expires_at) + R"(,"id":"d9"})";
  };
  const struct {
    std::int64_t expires_at;
    const char* want;
  } cases[] = {
      {now + 1, R"({"draft":{"id":"d9"}})"},
      {now, R"({"draft":null})"},
      {now - 1, R"({"draft":null})"},
  };
  for (const auto& k : cases) {
    put("douyin", value(k.expires_at));
    auto r = hand_out_publish_draft_at(c(), "douyin", false, now);
    ASSERT_TRUE(r.has_value()) << r.error().chain();
    EXPECT_EQ(r->dump(), k.want) << k.expires_at - now;
    EXPECT_EQ(stored("douyin"), 0);
  }
}

TEST_F(HandOut, ManualTieGoesToTheLaterRow) {
  // With equal updated_at values only the order of insertion is left to decide.
  draft("first", "douyin", "ready", "2026-02-01");
  draft("second", "douyin", "ready", "2026-02-01");
  EXPECT_NE(hand_out("douyin", true).find(R"("id":"second")"), std::string::npos);
}

TEST_F(HandOut, ManualWithoutReadyDraftOfThePlatform) {
  draft("pub", "douyin", "published", "2026-02-01");
  draft("xhs", "xiaohongshu", "ready", "2026-02-01");
  EXPECT_EQ(hand_out("douyin", true), R"({"draft":null})");
  EXPECT_EQ(hand_out("wechat_channels", true), R"({"draft":null})");
}

TEST_F(HandOut, UnknownPlatformRunsNoStatement) {
  put("douyin", live(60000));
  EXPECT_EQ(hand_out("Douyin", false), "error: 不支持的创作者平台");
  EXPECT_EQ(hand_out("douyin ", true), "error: 不支持的创作者平台");
  // The refused names differ from douyin by a capital or a trailing space, and its live row is
  // still there.
  EXPECT_EQ(stored("douyin"), 1);
}

TEST_F(HandOut, FailedRequestLeavesTheHandOutStored) {
  put("douyin", live(60000));
  // A manual query that cannot run: the delete is rolled back with it.
  db.exec("DROP TABLE publish_drafts");
  // Replaces the live value with an expired one, so the request goes on to the draft query.
  put("douyin", live(-5));
  EXPECT_EQ(hand_out("douyin", true).rfind("error: ", 0), 0u);
  EXPECT_EQ(stored("douyin"), 1);
}

}  // namespace
}  // namespace vantrel::creator
