// The update check against a loopback HTTPS stand-in of the release feed:
// the request, the body cap, statuses, the release document and its link.
#include "update/update.h"

#include <gtest/gtest.h>

#include "fakes/feishu_open_platform.h"

namespace vantrel::update {
namespace {

using nlohmann::json;
using testing::ScriptedAnswer;

// Runs the update check against a scripted local HTTPS server and compares replies, error texts
// and the request itself. A test first scripts the answer for the feed path, then fetches the raw
// body or has it parsed into a reply. Rules for download links are also tested on their own,
// without a server.
const char* const FEED_PATH = "/repos/vantrel/vantrel-desktop/releases/latest";

class Feed : public ::testing::Test {
 protected:
  std::string url() const { return server.origin() + FEED_PATH; }
  Result<std::string> fetch() { return fetch_update_feed(url(), "1.5.3", server.transport()); }
  Result<json> check(json doc) {
    // A JSON string is sent as its bare text, which lets a test serve a body that is not valid
    // JSON; anything else is serialised.
    server.script(std::string("GET ") + FEED_PATH, ScriptedAnswer{200, doc.is_string() ? doc.get<std::string>() : doc.dump()});
    return check_update(url(), server.transport());
  }
  std::string error_of(Result<json> r) { return r ? "<ok>" : r.error().message(); }
  testing::FakeOpenPlatform server;
};

TEST_F(Feed, RequestAndStatuses) {
  struct Case {
    ScriptedAnswer answer;
    std::string expected;  // the body, or the error
  };
  // 65536 bytes is the largest body accepted and one more is refused. The 404 carries 100000 bytes
  // yet reports its status, so the status takes precedence over the size.
  const Case cases[] = {
      {{200, std::string(65536, 'x')}, std::string(65536, 'x')},
      {{200, std::string(65537, 'x')}, UPDATE_FEED_TOO_LARGE},
      {{200, ""}, ""},
      {{204, ""}, ""},
      {{302, "moved"}, "检查更新失败（状态 302）"},
      {{404, std::string(100000, 'n')}, "检查更新失败（状态 404）"},
  };
  for (const Case& c : cases) {
    server.script(std::string("GET ") + FEED_PATH, c.answer);
    auto body = fetch();
    EXPECT_EQ(body ? *body : body.error().message(), c.expected) << c.answer.status;
  }
  auto r = server.requests().front();
  std::vector<std::string> names;
  for (const auto& [name, value] : r.headers) names.push_back(name);
  // The whole list of names is compared, so a header added to the request fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Host", "User-Agent"}));
  EXPECT_EQ(r.headers.find("Accept")->second, "application/vnd.github+json");
  EXPECT_EQ(r.headers.find("User-Agent")->second, "Vantrel/1.5.3");
  EXPECT_EQ(server.requests().size(), 6u);  // the 302 was not followed
}

TEST_F(Feed, SlowBodyHitsTheTotalTimeOut) {
  server.script(std::string("GET ") + FEED_PATH, ScriptedAnswer{200, std::string(40, 'x'), "application/json", 4,
                                                                std::chrono::milliseconds(3500)});
  // A steady clock keeps changes to the system time out of the measurement.
  const auto start = std::chrono::steady_clock::now();
  auto body = fetch();
  EXPECT_FALSE(body);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound rules out an immediate failure, such as a refused connection, which would also
  // leave no body. The upper bound shows that the fetch gives up on a body that is still trickling
  // in.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(13));
}

TEST_F(Feed, ReleaseDocuments) {
  struct Case {
    json doc;
    json expected;  // a reply (members compared) or the error text
  };
  const std::string page = "https://github.com/vantrel/vantrel-desktop/releases/tag/v1.6.0";
  // Builds the complete reply, and the comparison below is for equality, so an unexpected extra
  // member fails too. Without a usable link downloadUrl is null, not absent.
  auto reply = [](std::string latest, bool newer, json link = nullptr, std::string notes = "") {
    return json{{"currentVersion", "1.5.3"}, {"downloadUrl", link}, {"hasUpdate", newer}, {"latestVersion", latest},
                {"notes", notes}};
  };
  // Each character takes three bytes in UTF-8, so 1000 of them are 3000 bytes. Keeping 800
  // characters, or 2400 bytes, shows that the limit counts characters and never splits one.
  std::string long_notes;
  for (int i = 0; i < 1000; ++i) long_notes += "新";
  std::string cut_notes;
  for (int i = 0; i < 800; ++i) cut_notes += "新";
  // Blanks and leading v letters are stripped before versions are compared. A pre-release ranks
  // below its release, so 1.5.3-rc.1 is no update for 1.5.3, while 1.5.3+7 counts as newer. A null
  // tag_name falls back to version and a null body to notes. An html_url that is present but
  // refused leaves the link null, even when downloadUrl holds a good one.
  const Case cases[] = {
      {{{"tag_name", "v1.6.0"}, {"html_url", page}}, reply("1.6.0", true, page)},
      {{{"tag_name", "vV1.6.0"}}, reply("1.6.0", true)},
      {{{"tag_name", " V1.5.3 "}}, reply("1.5.3", false)},
      {{{"tag_name", "1.5.3-rc.1"}}, reply("1.5.3-rc.1", false)},
      {{{"tag_name", "1.6.0-beta.1"}}, reply("1.6.0-beta.1", true)},
      {{{"tag_name", "1.5.3+7"}}, reply("1.5.3+7", true)},
      {{{"tag_name", "1.4.9"}}, reply("1.4.9", false)},
      {{{"tag_name", nullptr}, {"version", "2.0.0"}}, reply("2.0.0", true)},
      {{{"tag_name", "1.6.0"}, {"html_url", "HTTPS://GITHUB.COM:443/vantrel/vantrel-desktop/releases"}},
       reply("1.6.0", true, "https://github.com/vantrel/vantrel-desktop/releases")},
      {{{"tag_name", "1.6.0"}, {"html_url", "http://github.com/vantrel/vantrel-desktop/x"}, {"downloadUrl", page}},
       reply("1.6.0", true)},
      {{{"tag_name", "1.6.0"}, {"downloadUrl", "https://vantrel.com/download"}},
       reply("1.6.0", true, "https://vantrel.com/download")},
      {{{"tag_name", "1.6.0"}, {"body", nullptr}, {"notes", "说明"}}, reply("1.6.0", true, nullptr, "说明")},
      {{{"tag_name", "1.6.0"}, {"body", long_notes}}, reply("1.6.0", true, nullptr, cut_notes)},
      {{{"tag_name", nullptr}}, UPDATE_NO_VERSION},
      {json::array({{{"tag_name", "1.6.0"}}}), UPDATE_NO_VERSION},
  };
  for (const Case& c : cases) {
    auto r = check(c.doc);
    if (c.expected.is_string()) {
      EXPECT_EQ(error_of(r), c.expected.get<std::string>()) << c.doc.dump();
    } else {
      ASSERT_TRUE(r) << c.doc.dump() << " " << r.error().message();
      EXPECT_EQ(*r, c.expected) << c.doc.dump();
    }
  }
  // Version texts that do not parse fail with the parser's own message,
  // without trying `version`.
  for (const char* tag : {"v 1.6.0", "", "vvv", "1.06.0"}) {
    auto r = check({{"tag_name", tag}, {"version", "2.0.0"}});
    ASSERT_FALSE(r) << tag;
    EXPECT_NE(r.error().message(), UPDATE_NO_VERSION);
  }
  // The second body starts with a complete document, so this pair also shows that text after the
  // first value is refused.
  EXPECT_NE(error_of(check(json("not json"))), "<ok>");
  EXPECT_NE(error_of(check(json("{} {}"))), "<ok>");
}

TEST(DownloadUrl, Rules) {
  struct Case {
    std::string link;
    std::string expected;
  };
  // Hosts must match exactly, so an unlisted subdomain or a trailing dot is refused. On the code
  // host the repository path is case-sensitive and needs its closing slash, and ".." cannot lead
  // out of it. Another port or a user name gets the same error as plain http. Accepted links come
  // back normalised, with blanks trimmed and a bare host given its "/".
  const Case cases[] = {
      {"https://vantrel.com", "https://vantrel.com/"},
      {" https://api.vantrel.com/x?y#z ", "https://api.vantrel.com/x?y#z"},
      {"https://github.com/vantrel/vantrel-desktop/releases/tag/v1", "https://github.com/vantrel/vantrel-desktop/releases/tag/v1"},
      {"https://cdn.vantrel.com/", DOWNLOAD_UNAUTHORISED},
      {"https://vantrel.com./", DOWNLOAD_UNAUTHORISED},
      {"https://github.com/vantrel/vantrel-desktop", DOWNLOAD_UNAUTHORISED},
      {"https://github.com/Vantrel/vantrel-desktop/", DOWNLOAD_UNAUTHORISED},
      {"https://github.com/vantrel/vantrel-desktop/../other/", DOWNLOAD_UNAUTHORISED},
      {"https://vantrel.com:8443/", DOWNLOAD_NOT_HTTPS},
      {"https://u@vantrel.com/", DOWNLOAD_NOT_HTTPS},
      {"http://vantrel.com/", DOWNLOAD_NOT_HTTPS},
      {"mailto:a@vantrel.com", DOWNLOAD_NO_HOST},
      {"https://1.2.3.4/", DOWNLOAD_UNAUTHORISED},
  };
  for (const Case& c : cases) {
    auto r = check_update_download_url(c.link);
    EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.link;
  }
  auto relative = check_update_download_url("vantrel.com/x");
  ASSERT_FALSE(relative);
  // Without a scheme the text fails before the host is looked at, unlike the mailto link above,
  // which parses but has no host.
  EXPECT_NE(relative.error().message(), DOWNLOAD_NO_HOST);
}

}  // namespace
}  // namespace vantrel::update
