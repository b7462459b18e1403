// Publish drafts on a real library file: validation order and texts, the
// upsert, status changes and deletion with the withdrawal of a hand-out, the
// publish pages and the exact bytes of a stored hand-out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "creator/hand_out.h"
#include "creator/publish_drafts.h"
#include "support/library_db.h"

namespace vantrel::creator {
namespace {

using nlohmann::json;

// Drives saving, status changes, deletion and preparation of drafts against the fixture's library,
// then reads back publish_drafts for the draft and settings for the hand-out under pending_draft:
// plus the platform. draft_args builds a valid request and writes the members of extra over it, so
// a test names just what differs; a null given there stays as a null member. Expected failures are
// compared by their error text. publish_page_url needs no library and is tested from a table of
// its own.
json draft_args(json extra = json::object()) {
  json args = {{"platform", "douyin"}, {"title", "标题"}, {"body", "正文"}, {"tags", json::array()},
               {"aiDeclared", true}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

// The unit may be several bytes long: 201 times "字" is 201 code points but 603 bytes, which tells
// a limit on characters from one on bytes.
std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

class PublishDrafts : public ::testing::Test {
 protected:
  sqlite3* c() { return db.conn(); }
  std::string save(const json& args) {
    auto r = save_publish_draft(c(), args);
    return r ? r->dump() : "error: " + r.error().message();
  }
  // Gives the bare error text, or "saved" on success, so that a table can compare refusals without
  // a prefix.
  std::string error_of(const json& args) {
    auto r = save_publish_draft(c(), args);
    return r ? "saved" : r.error().message();
  }
  std::int64_t drafts() { return db.count("SELECT COUNT(*) FROM publish_drafts"); }
  std::int64_t hand_outs(const std::string& platform) {
    return db.count("SELECT COUNT(*) FROM settings WHERE key=?", "pending_draft:" + platform);
  }
  // Writes the settings row directly, so a test can store values that prepare_creator_draft would
  // not produce.
  void put_hand_out(const std::string& platform, const std::string& value) {
    db.exec("INSERT OR REPLACE INTO settings VALUES(?,?)", "pending_draft:" + platform, value);
  }

  testing::LibraryDb db;
};

TEST_F(PublishDrafts, ValidationRefusesInOrder) {
  struct Case {
    json args;
    const char* error;
  };
  // U+3000 is the full-width space; a body made of it alone has to count as blank.
  const std::string ideographic = "\u3000\u3000";
  // Several rows carry two faults to pin the order of the checks: the blank draft with status
  // "bad" reports the blank text. The 31 tags are blank strings, so tags are counted before blank
  // ones are dropped, and 201 spaces as a title are too long rather than empty.
  const Case cases[] = {
      {json::object(), "Missing platform"},
      {{{"platform", 5}}, "Missing platform"},
      {draft_args({{"platform", "Douyin"}}), "不支持的创作者平台"},
      {draft_args({{"platform", " douyin"}}), "不支持的创作者平台"},
      // The form is tested after the platform, before the texts.
      {draft_args({{"publishType", "Video"}, {"title", nullptr}}), "不支持的发布形态"},
      {draft_args({{"publishType", ""}}), "不支持的发布形态"},
      {draft_args({{"title", nullptr}}), "Missing title"},
      {draft_args({{"body", 3}}), "Missing body"},
      {draft_args({{"title", ""}, {"body", ideographic}}), "草稿为空"},
      {draft_args({{"title", ""}, {"body", " "}, {"status", "bad"}}), "草稿为空"},
      {draft_args({{"title", repeat("字", 201)}}), "草稿过长"},
      {draft_args({{"title", repeat(" ", 201)}}), "草稿过长"},
      {draft_args({{"body", repeat("字", 10001)}}), "草稿过长"},
      {draft_args({{"tags", nullptr}}), "tags"},
      {draft_args({{"tags", "a"}}), "tags"},
      {draft_args({{"tags", json(std::vector<std::string>(31, " "))}}), "话题过多"},
      {draft_args({{"tags", {"a", 1}}}), "tag"},
      {draft_args({{"tags", {"#" + repeat("话", 41)}}}), "话题过长"},
      {draft_args({{"aiDeclared", "true"}}), "aiDeclared"},
      {draft_args({{"aiDeclared", nullptr}}), "aiDeclared"},
      {draft_args({{"status", "Published"}}), "无效草稿状态"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.args), c.error) << c.args.dump();
  // One library serves the whole table, so a single count shows that no refused request left a
  // row.
  EXPECT_EQ(drafts(), 0);
}

TEST_F(PublishDrafts, SavesWhatWasSentAndNormalisesTags) {
  // Blank or mistyped optional members are not errors here: the id is trimmed, a blank assetId
  // becomes null and a numeric publishType falls back to video. Title and body keep their spaces.
  json args = draft_args({{"id", "  d1  "},
                          {"assetId", "   "},
                          {"title", " "},
                          {"body", "正文 "},
                          {"publishType", 5},
                          {"tags", {"#好物", "##分享 ", " # 日常", "#", "  ", "好物"}},
                          {"aiDeclared", false}});
  auto saved = save_publish_draft(c(), args);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["id"], "d1");
  EXPECT_EQ((*saved)["assetId"], nullptr);
  EXPECT_EQ((*saved)["title"], " ");
  EXPECT_EQ((*saved)["body"], "正文 ");
  EXPECT_EQ((*saved)["publishType"], "video");
  // Tags lose outer spaces and all leading # signs, then spaces again: " # 日常" becomes "日常". "#"
  // and "  " end up empty and are dropped, while the repeated "好物" stays.
  EXPECT_EQ((*saved)["tags"], json({"好物", "分享", "日常", "好物"}));
  EXPECT_EQ((*saved)["aiDeclared"], false);
  EXPECT_EQ((*saved)["status"], "ready");
  EXPECT_EQ((*saved)["createdAt"], (*saved)["updatedAt"]);
  // Stored compactly, Chinese unescaped; members of the reply in name order.
  EXPECT_EQ(db.text("SELECT tags_json FROM publish_drafts WHERE id='d1'"), R"(["好物","分享","日常","好物"])");
  EXPECT_EQ(saved->begin().key(), "aiDeclared");

  // Limits are inclusive, counted in code points.
  EXPECT_EQ(error_of(draft_args({{"title", repeat("字", 200)}, {"body", repeat("字", 10000)},
                                 {"tags", json(std::vector<std::string>(30, "#" + repeat("话", 40)))}})),
            "saved");
}

TEST_F(PublishDrafts, IdRuleAndUpsertKeepCreation) {
  // The id limit is in bytes: 43 characters of three bytes make 129, one over 128. Such an id is
  // not refused but replaced by a generated one of 36 characters.
  std::string long_id = repeat("字", 43);  // 129 bytes
  auto a = save_publish_draft(c(), draft_args({{"id", long_id}}));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"].get<std::string>().size(), 36u);
  auto b = save_publish_draft(c(), draft_args({{"id", repeat("x", 128)}}));
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["id"], repeat("x", 128));

  // Backdates the creation time, so that a save which wrote a new one would show in the check
  // below.
  db.exec("UPDATE publish_drafts SET created_at='2020-01-01T00:00:00+00:00' WHERE id=?", repeat("x", 128));
  auto published = save_publish_draft(c(), draft_args({{"id", repeat("x", 128)}, {"status", "published"}}));
  ASSERT_TRUE(published);
  EXPECT_EQ((*published)["status"], "published");
  auto again = save_publish_draft(c(), draft_args({{"id", repeat("x", 128)}, {"title", "新"}}));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], "ready");  // no status given: back to ready
  EXPECT_EQ((*again)["title"], "新");
  EXPECT_EQ((*again)["createdAt"], "2020-01-01T00:00:00+00:00");
  // Two rows: the generated id and the 128-byte id, which the later saves updated in place.
  EXPECT_EQ(drafts(), 2);
}

TEST_F(PublishDrafts, StatusChangesWithdrawOnlyTheirOwnHandOut) {
  ASSERT_TRUE(save_publish_draft(c(), draft_args({{"id", "d1"}})));
  ASSERT_TRUE(save_publish_draft(c(), draft_args({{"id", "d2"}})));
  // expiresAt 1 is long past, so the withdrawals below go by the id alone and not by whether the
  // hand-out is still live.
  auto names = [](const std::string& id) { return R"({"expiresAt":1,"id":")" + id + R"("})"; };

  put_hand_out("douyin", names("d1"));
  put_hand_out("xiaohongshu", names("d1"));  // another platform's key, same id
  ASSERT_TRUE(mark_publish_draft_status(c(), "d1", "ready"));
  EXPECT_EQ(hand_outs("douyin"), 1);  // ready keeps it
  ASSERT_TRUE(mark_publish_draft_status(c(), "d2", "published"));
  EXPECT_EQ(hand_outs("douyin"), 1);  // names another draft
  ASSERT_TRUE(mark_publish_draft_status(c(), "d1", "published"));
  EXPECT_EQ(hand_outs("douyin"), 0);
  EXPECT_EQ(hand_outs("xiaohongshu"), 1);
  EXPECT_EQ(db.text("SELECT status FROM publish_drafts WHERE id='d1'"), "published");

  // Values the withdrawal cannot read, or that name the id as a number, stay.
  for (const std::string value : {std::string("not json"), std::string(R"({"other":1})"), std::string(R"({"id":2})"),
                                  std::string(R"(["d2"])")}) {
    // Saving without a status puts draft "2" back to ready in each round, so the change to
    // published is a real one every time.
    ASSERT_TRUE(save_publish_draft(c(), draft_args({{"id", "2"}})));
    put_hand_out("douyin", value);
    ASSERT_TRUE(mark_publish_draft_status(c(), "2", "published"));
    EXPECT_EQ(hand_outs("douyin"), 1) << value;
  }

  // Deleting withdraws an expired hand-out too, whatever the status.
  put_hand_out("douyin", names("d2"));
  ASSERT_TRUE(delete_publish_draft(c(), "d2"));
  EXPECT_EQ(hand_outs("douyin"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM publish_drafts WHERE id='d2'"), 0);

  // Unknown ids and bad statuses.
  EXPECT_TRUE(mark_publish_draft_status(c(), "nope", "published"));
  EXPECT_TRUE(delete_publish_draft(c(), "nope"));
  // A status must match exactly, with no trimming or change of case, even though d1 exists.
  for (const char* bad : {"Ready", " ready", "", "published "}) {
    auto r = mark_publish_draft_status(c(), "d1", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "无效草稿状态");
  }
}

// The expected column holds either the page or the error text. Without a form douyin gets its
// video upload page; form and platform names are matched by exact spelling.
TEST(PublishPages, FormBeforePlatform) {
  struct Case {
    const char* platform;
    std::optional<std::string_view> form;
    const char* expected;
  };
  const Case cases[] = {
      {"douyin", std::nullopt, "https://creator.douyin.com/creator-micro/content/upload"},
      {"douyin", "image", "https://creator.douyin.com/creator-micro/content/post/image"},
      {"xiaohongshu", "video", "https://creator.xiaohongshu.com/publish/publish?target=video"},
      {"xiaohongshu", "image", "https://creator.xiaohongshu.com/publish/publish?target=image"},
      {"wechat_channels", "image", "https://channels.weixin.qq.com/platform/post/create"},
      {"bilibili", "Video", "不支持的发布形态"},
      {"Douyin", "video", "不支持的创作者平台"},
  };
  for (const auto& c : cases) {
    auto r = publish_page_url(c.platform, c.form);
    EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.platform;
  }
}

TEST_F(PublishDrafts, PreparedHandOutBytesAndOneHandOutPerPlatform) {
  using namespace std::chrono;
  // A fixed instant makes the stored bytes predictable. expiresAt drops to whole milliseconds and
  // adds 300000, five minutes: 1767225600123 becomes 1767225900123, while createdAt keeps all nine
  // decimals.
  base::SysNanos at{nanoseconds(1767225600123456789LL)};  // 2026-01-01T00:00:00.123456789Z
  // The quote in the title checks the escaping. The status is saved with the draft but does not
  // appear in the hand-out.
  json args = draft_args({{"id", "d1"}, {"title", "标\"题"}, {"tags", {"#美食"}}, {"status", "published"}});
  ASSERT_TRUE(prepare_creator_draft(c(), args, at));
  EXPECT_EQ(db.text("SELECT value FROM settings WHERE key='pending_draft:douyin'"),
            R"({"aiDeclared":true,"body":"正文","createdAt":"2026-01-01T00:00:00.123456789+00:00",)"
            R"("expiresAt":1767225900123,"id":"d1","tags":["美食"],"title":"标\"题"})");
  EXPECT_EQ(db.text("SELECT status FROM publish_drafts WHERE id='d1'"), "published");

  // No instant is given from here on, so the hand-out is live when it is asked for below. It
  // replaces the one for d1, since the key holds the platform and not the draft.
  ASSERT_TRUE(prepare_creator_draft(c(), draft_args({{"id", "d2"}})));
  ASSERT_TRUE(prepare_creator_draft(c(), draft_args({{"id", "d3"}, {"platform", "xiaohongshu"}})));
  EXPECT_EQ(hand_outs("douyin"), 1);
  auto given = hand_out_publish_draft(c(), "douyin", false);
  ASSERT_TRUE(given);
  EXPECT_EQ((*given)["draft"]["id"], "d2");
  // Taking the douyin hand-out leaves the one of the other platform stored.
  EXPECT_EQ(hand_outs("xiaohongshu"), 1);

  // A refused draft stores nothing at all.
  auto refused = prepare_creator_draft(c(), draft_args({{"id", "d4"}, {"title", ""}, {"body", ""}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM publish_drafts WHERE id='d4'"), 0);
}

}  // namespace
}  // namespace vantrel::creator
