// Creator accounts from the extension: the page-link test, public names only,
// and one account per platform and nickname.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "creator/accounts.h"
#include "creator/creator_centers.h"
#include "support/library_db.h"

namespace vantrel::creator {
namespace {

const std::string PAGE = "https://creator.douyin.com/creator-micro/home";

// A valid body with only the required members. Each test changes a copy, so a refusal comes from
// that change alone.
nlohmann::json profile() {
  return nlohmann::json{{"platform", "douyin"}, {"pageUrl", PAGE}, {"nickname", "小王"}};
}

TEST(CreatorPageUrl, Table) {
  struct Case {
    std::string url;
    std::string expected;  // "(ok)", a message, or "*" for the parser's own
  };
  const std::vector<Case> cases = {
      {"https://creator.douyin.com/a?b#c", "(ok)"},
      {"http://creator.douyin.com/", "HTTPS required"},
      {"HTTPS://creator.douyin.com/", "HTTPS required"},
      {"https:/", "HTTPS required"},
      {"https://", "Invalid URL"},
      {"https:///path", "Invalid URL"},
      {"https://creator.douyin.com:443/", "Invalid URL"},
      {"https://me@creator.douyin.com/", "Invalid URL"},
      {"https://[::1]/", "Invalid URL"},
      {"https://creator.douyin.com/a\\b", "Invalid URL"},
      {"https://creator.douyin.com/a b", "Invalid URL"},
      {"https://creator.douyin.com/a\xE3\x80\x80", "Invalid URL"},  // ideographic space
      {"https://creator.douyin.com/\t", "Invalid URL"},
      {"https://exa%mple.com/", "*"},
  };
  for (const auto& c : cases) {
    auto r = check_https_page_url(c.url);
    std::string got = r ? "(ok)" : r.error().message();
    // For these links only the refusal is fixed. The message comes from the URL parser and is left
    // open.
    if (c.expected == "*") {
      EXPECT_FALSE(r) << c.url;
    } else {
      EXPECT_EQ(got, c.expected) << c.url;
    }
  }
}

// A match is 11 ASCII digits in a row that start like a mobile number, anywhere in the text: the
// fourth-digit-on run inside "0013812345678999" counts. Ten digits, digits split by spaces or
// hyphens, full-width digits and the prefixes 120 and 100 do not.
TEST(PhoneNumbers, Table) {
  EXPECT_TRUE(contains_phone_number("13812345678"));
  EXPECT_TRUE(contains_phone_number("abc19912345678"));
  EXPECT_TRUE(contains_phone_number("0013812345678999"));
  EXPECT_FALSE(contains_phone_number("1381234567"));
  EXPECT_FALSE(contains_phone_number("138 1234 5678"));
  EXPECT_FALSE(contains_phone_number("138-1234-5678"));
  EXPECT_FALSE(contains_phone_number("１３８１２３４５６７８"));
  EXPECT_FALSE(contains_phone_number("12012345678"));
  EXPECT_FALSE(contains_phone_number("10012345678"));
}

class Accounts : public ::testing::Test {
 protected:
  // Returns the message of a refusal, or "id:" and the account's id, so one string comparison
  // covers both outcomes and a message cannot pass for an id.
  std::string bind(const nlohmann::json& body) {
    auto r = save_creator_profile(db.conn(), body);
    if (!r) return r.error().message();
    EXPECT_EQ((*r)["bound"], true);
    return "id:" + (*r)["id"].get<std::string>();
  }
  testing::LibraryDb db;
};

TEST_F(Accounts, Refusals) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> edit;
    std::string expected;
  };
  // Returns an edit that sets one member. The value is captured by copy because the edit runs
  // later, in the loop, when the argument `v` is gone.
  auto set = [](const char* key, nlohmann::json v) { return [=](nlohmann::json& p) { p[key] = v; }; };
  std::string name80(80, 'n');
  std::vector<Case> cases = {
      {"sixth member", set("id", "x"), "Unknown profile field"},
      {"PageUrl spelt with a capital", [](auto& p) { p["PageUrl"] = PAGE; }, "Unknown profile field"},
      {"platform in capitals", set("platform", "DOUYIN"), "不支持的创作者平台"},
      {"platform with a space", set("platform", " douyin"), "不支持的创作者平台"},
      {"page on http", set("pageUrl", "http://creator.douyin.com/"), "HTTPS required"},
      {"page with port 443", set("pageUrl", "https://creator.douyin.com:443/"), "Invalid URL"},
      {"page on a subdomain", set("pageUrl", "https://a.creator.douyin.com/"), "Invalid creator page"},
      {"page host with a trailing dot", set("pageUrl", "https://creator.douyin.com./"), "Invalid creator page"},
      {"another creator centre", set("pageUrl", "https://creator.xiaohongshu.com/"), "Invalid creator page"},
      {"no nickname", [](auto& p) { p.erase("nickname"); }, "Missing nickname"},
      {"nickname a number", set("nickname", 5), "Missing nickname"},
      {"nickname of spaces", set("nickname", "   "), "Missing nickname"},
      {"nickname of 81 characters", set("nickname", std::string(81, 'n')), "Invalid profile"},
      {"nickname ending in a line feed", set("nickname", "name\n"), "Invalid profile"},
      {"nickname with a phone number", set("nickname", "call13812345678"), "请使用公开昵称或展示号，不要填写手机号"},
      {"handle with a phone number", set("handle", "13912345678"), "请使用公开昵称或展示号，不要填写手机号"},
      {"handle a number", set("handle", 5), "Missing handle"},
      {"avatar a number", set("avatarUrl", 5), "Missing avatarUrl"},
      {"avatar on http", set("avatarUrl", "http://p.example/a.jpg"), "HTTPS required"},
      {"avatar with a query", set("avatarUrl", "https://p.example/a.jpg?x=1"), "Invalid public avatar URL"},
      {"avatar with a bare question mark", set("avatarUrl", "https://p.example/a.jpg?"), "Invalid public avatar URL"},
      {"avatar with a fragment", set("avatarUrl", "https://p.example/a.jpg#f"), "Invalid public avatar URL"},
      {"avatar of 1025 bytes", set("avatarUrl", "https://p.example/" + std::string(1025 - 18, 'a')),
       "Invalid public avatar URL"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh valid profile, so the edits do not add up.
    nlohmann::json p = profile();
    c.edit(p);
    EXPECT_EQ(bind(p), c.expected) << c.name;
  }
  // A nickname of spaces fails only after the handle passed its own tests.
  nlohmann::json p = profile();
  // Both members are wrong here, so the message shows which test runs first: the phone number in
  // the handle is reported, not the missing nickname.
  p["nickname"] = "  ";
  p["handle"] = "13812345678";
  EXPECT_EQ(bind(p), "请使用公开昵称或展示号，不要填写手机号");

  // A body that is not an object gets one common message, whether it is an array, a string, a
  // number or null. An empty object gets past this test and fails on its first missing member.
  for (nlohmann::json body : {nlohmann::json::array(), nlohmann::json("s"), nlohmann::json(1), nlohmann::json()}) {
    EXPECT_EQ(bind(body), "profile");
  }
  EXPECT_EQ(bind(nlohmann::json::object()), "Missing platform");
  // No refusal above may leave a row behind, even when only the last member checked was wrong.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM creator_accounts"), 0);
}

TEST_F(Accounts, BindAndRebind) {
  nlohmann::json p = profile();
  // Untrimmed this is 83 characters, over the limit of 80 that the refusals show. It is accepted
  // because the ASCII spaces and the ideographic space are removed before the length is tested.
  p["nickname"] = "  " + std::string(80, 'n') + "\xE3\x80\x80";
  // Ten digits, one short of a phone number, so a purely numeric handle is still allowed.
  p["handle"] = " 1234567890 ";
  p["avatarUrl"] = "https://p.example/Avatar.JPG";
  // The host is compared without regard to letter case, and the path, query and fragment are free.
  // The avatar address, by contrast, must be stored with its capitals.
  p["pageUrl"] = "https://CREATOR.DOUYIN.COM/any/path?q#f";
  std::string first = bind(p);
  ASSERT_EQ(first.rfind("id:", 0), 0u) << first;
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM creator_accounts WHERE nickname=? AND handle='1234567890' AND "
                     "avatar_url='https://p.example/Avatar.JPG'",
                     std::string(80, 'n')),
            1);

  // Same platform and trimmed nickname: same id, avatar cleared, empty handle.
  p.erase("avatarUrl");
  // Erasing the members tests that a rebind replaces the old values. If missing members were
  // skipped, the earlier avatar and handle would remain in the row.
  p.erase("handle");
  p["nickname"] = std::string(80, 'n');
  EXPECT_EQ(bind(p), first);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM creator_accounts WHERE avatar_url IS NULL AND handle=''"), 1);

  // Letter case and platform make other accounts.
  p["nickname"] = std::string(80, 'N');
  EXPECT_NE(bind(p), first);
  // The same nickname on another platform. An empty avatar string and a null handle are accepted
  // here, while a number in either place is refused.
  nlohmann::json xhs{{"platform", "xiaohongshu"},
                     {"pageUrl", "https://creator.xiaohongshu.com/"},
                     {"nickname", std::string(80, 'n')},
                     {"avatarUrl", ""},
                     {"handle", nullptr}};
  EXPECT_NE(bind(xhs), first);
  // The page link is built from the platform's own entry in the creator-centre table, so the test
  // follows that table if the address changes.
  nlohmann::json wechat{{"platform", "wechat_channels"},
                        {"pageUrl", *creator_center_urls("wechat_channels") + "/platform"},
                        {"nickname", "视频号"}};
  EXPECT_EQ(bind(wechat).rfind("id:", 0), 0u);
  // Four rows from five successful binds: the lower-case and upper-case names on douyin, one on
  // xiaohongshu and one on wechat_channels. The rebind reused the first row.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM creator_accounts"), 4);
}

}  // namespace
}  // namespace vantrel::creator
