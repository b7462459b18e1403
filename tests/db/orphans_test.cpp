// Placeholder assets for orphaned originals, and the public work links.
#include "db/orphans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/asset_store.h"
#include "support/library_db.h"

namespace vantrel::db {
namespace {

using nlohmann::json;
using testing::LibraryDb;

// Five media rows form four works, because 702 has two files. The local work is left alone, which
// leaves three to adopt: 701, 702 and x9.
TEST(AdoptOrphanMedia, StartUpAdoptsEachWorkOnce) {
  LibraryDb lib;
  lib.exec("INSERT INTO media VALUES('douyin','701',0,'/c/a.mp4')");
  lib.exec("INSERT INTO media VALUES('douyin','702',0,'/c/b.jpg')");
  lib.exec("INSERT INTO media VALUES('douyin','702',1,'/c/c.jpg')");
  lib.exec("INSERT INTO media VALUES('xiaohongshu','x9',0,'/c/d.webp')");
  lib.exec("INSERT INTO media VALUES('local','l1',0,'/c/e.mp4')");

  // Twice, as two starts would: the second finds every work adopted.
  for (int start = 0; start < 2; ++start) {
    auto r = adopt_orphan_media(lib.conn());
    ASSERT_TRUE(r) << r.error().chain();
  }
  // Assets, placeholder marks and search rows must agree in number. A second adoption of a work
  // would push one of them above 3.
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 3);
  EXPECT_EQ(lib.count("SELECT count(*) FROM media_placeholders"), 3);
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets_fts"), 3);

  // Work ids sort as text, so 701, 702 and x9 land at indexes 0, 1 and 2 below.
  auto docs = query_json_list(lib.conn(), "SELECT doc FROM asset_documents ORDER BY doc->>'workId'");
  ASSERT_TRUE(docs) << docs.error().chain();
  ASSERT_EQ(docs->size(), 3u);
  // The .mp4 at index 0 makes 701 a video and selects the /video/ link. 702 starts with a .jpg, so
  // it becomes an image note with a /note/ link.
  const json& video = (*docs)[0];
  EXPECT_EQ(video["collectionId"], "douyin-single");
  EXPECT_EQ(video["title"], "抖音作品 701");
  EXPECT_EQ(video["url"], "https://www.douyin.com/video/701");
  EXPECT_EQ(video["contentType"], "video");
  EXPECT_EQ(video["captureLayer"], "L2_DOM_FALLBACK");
  EXPECT_EQ(video["sourceScene"], "single");
  EXPECT_EQ(video["isPublicWork"], true);
  const json& note = (*docs)[1];
  EXPECT_EQ(note["contentType"], "image_note");
  EXPECT_EQ(note["url"], "https://www.douyin.com/note/702");
  EXPECT_EQ(note["collectionId"], "douyin-single");
  const json& xhs = (*docs)[2];
  EXPECT_EQ(xhs["title"], "小红书作品 x9");
  EXPECT_EQ(xhs["url"], "https://www.xiaohongshu.com/explore/x9");
  // Both douyin works share this one collection, which adoption has to create because the fixture
  // inserts none itself.
  EXPECT_EQ(lib.text("SELECT name FROM collections WHERE id='douyin-single'"), "抖音 · 单篇作品");
  EXPECT_EQ(lib.text("SELECT name FROM collections WHERE id='xiaohongshu-single'"), "小红书 · 单篇作品");
}

TEST(AdoptOrphanMedia, FilterAndTitleAndLaterCaptureAdoptsThePlaceholder) {
  LibraryDb lib;
  lib.exec("INSERT INTO media VALUES('douyin','801',0,'/c/a.mp4')");
  lib.exec("INSERT INTO media VALUES('douyin','802',0,'/c/b.mp4')");
  // The work reference limits adoption to 801, so 802 stays without an asset. The given title
  // replaces the default made of the platform's label and the work id.
  ASSERT_TRUE(adopt_orphan_media(lib.conn(), WorkRef{"douyin", "801"}, "春日视频"));
  EXPECT_EQ(lib.count("SELECT count(*) FROM assets"), 1);
  auto id = lib.text("SELECT id FROM assets WHERE work_id='801'");
  ASSERT_TRUE(id);
  EXPECT_EQ(lib.text("SELECT title FROM assets WHERE id=?", *id), "春日视频");

  // The first real capture of the work takes the placeholder over, keeping its id.
  json capture = {{"id", "real"},          {"collectionId", "mine"},       {"platform", "douyin"},
                  {"workId", "801"},       {"isPublicWork", true},         {"contentType", "video"},
                  {"sourceScene", "like"}, {"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"title", "Real title"}};
  auto stored = save_asset(lib.conn(), capture);
  ASSERT_TRUE(stored) << stored.error().chain();
  // The capture offers the id "real", but the stored id is the placeholder's, so rows that already
  // refer to it stay attached.
  EXPECT_EQ(*stored, *id);
  EXPECT_EQ(lib.text("SELECT collection_id||'|'||title FROM assets WHERE id=?", *id), "mine|Real title");
  // Once the mark is gone, the asset counts as an ordinary one. A count of 0 also shows that 802
  // was not adopted along the way.
  EXPECT_EQ(lib.count("SELECT count(*) FROM media_placeholders"), 0);
}

TEST(PublicWorkUrl, BuildsOnlySafeLinks) {
  LibraryDb lib;
  int n = 0;
  // Inserts one asset and returns its id: a1, a2 and so on. Each asset gets a collection of its
  // own, because several cases repeat the work abc_-1 and a work may occur only once per
  // collection.
  auto add = [&](const std::string& platform, const std::string& work_id, const std::string& kind,
                 const std::string& url) {
    std::string id = "a" + std::to_string(++n);
    lib.exec("INSERT INTO collections(id,name,created_at,updated_at) VALUES(?1,?1,'t','t')", id);
    // A bare ? takes the number after the highest one used so far. With ?1 as the id, the next
    // four are therefore platform, work id, kind and url, in the order of the arguments.
    lib.exec("INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
             "created_at,updated_at) VALUES(?1,?1,?,?,?,'single','L1_PASSIVE_INTERCEPT',?,'t','t')",
             id, platform, work_id, kind, url);
    return id;
  };
  // The token cases expect this bare link, with a query added only when the stored url yields a
  // usable token.
  const std::string xhs = "https://www.xiaohongshu.com/explore/abc_-1";
  struct Case {
    std::string id;
    std::string expect;  // link, or the error message
    bool ok;
  };
  // The link is built from platform, work id and kind, so the first case ignores the stored host.
  // Empty ids and ids of 257 characters give one message; characters the platform does not take,
  // or a platform without links, give the other. In the first token case AB%2Bc/d%3Def_g- is
  // decoded and encoded again, which turns the slash into %2F, and the token is written before the
  // source. Of three tokens, short7x (seven characters) and tok.en123 (a dot) are passed over for
  // good_token. A source without a token is dropped.
  const std::vector<Case> cases = {
      {add("douyin", "123", "image_note", "https://evil.example/"), "https://www.douyin.com/note/123", true},
      {add("douyin", "124", "video", ""), "https://www.douyin.com/video/124", true},
      {add("douyin", "12a", "video", ""), "无可打开的安全作品链接", false},
      {add("douyin", std::string(257, '1'), "video", ""), "无有效作品 ID", false},
      {add("douyin", "", "video", ""), "无有效作品 ID", false},
      {add("xiaohongshu", std::string(257, 'a'), "image_note", ""), "无有效作品 ID", false},
      {add("xiaohongshu", "abc.1", "image_note", ""), "无可打开的安全作品链接", false},
      {add("wechat_channels", "123", "video", ""), "无可打开的安全作品链接", false},
      {add("local", "123", "video", ""), "无可打开的安全作品链接", false},
      {add("xiaohongshu", "abc_-1", "image_note",
           "  https://www.xiaohongshu.com/explore/abc?xsec_source=pc_feed&xsec_token=AB%2Bc/d%3Def_g-  "),
       xhs + "?xsec_token=AB%2Bc%2Fd%3Def_g-&xsec_source=pc_feed", true},
      // "+" is read as a blank, which no token holds.
      {add("xiaohongshu", "abc_-1", "image_note", "https://x.example/?xsec_token=AB+cdefgh"), xhs, true},
      {add("xiaohongshu", "abc_-1", "image_note",
           "https://x.example/?xsec_token=short7x&xsec_token=tok.en123&xsec_token=good_token"),
       xhs + "?xsec_token=good_token", true},
      {add("xiaohongshu", "abc_-1", "image_note", "https://x.example/?xsec_token=AB%2Bcdefgh&xsec_source=a%20b"),
       xhs + "?xsec_token=AB%2Bcdefgh", true},
      {add("xiaohongshu", "abc_-1", "image_note", "https://x.example/?xsec_source=pc_feed"), xhs, true},
      {add("xiaohongshu", "abc_-1", "image_note", "not a url ?xsec_token=abcdefgh"), xhs, true},
  };
  // The assets were all inserted while the list was built, so this loop only reads.
  for (const Case& c : cases) {
    auto r = public_work_url(lib.conn(), c.id);
    if (c.ok) {
      ASSERT_TRUE(r) << c.id << ": " << r.error().chain();
      EXPECT_EQ(*r, c.expect) << c.id;
    } else {
      ASSERT_FALSE(r) << c.id << ": " << *r;
      EXPECT_EQ(r.error().message(), c.expect) << c.id;
    }
  }
  // An unknown asset id gives the missing row error, which callers can tell from the two refusals
  // above.
  auto missing = public_work_url(lib.conn(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), NO_ROW_ERROR);
}

}  // namespace
}  // namespace vantrel::db
