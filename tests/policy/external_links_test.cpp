// The link allow-list and the checks in front of the desktop launcher, as one
// table of cases (what reaches the launcher is the parser's serialisation).
#include "policy/external_links.h"

#include <gtest/gtest.h>

#include "fakes/recording_launcher.h"

namespace vantrel::policy {
namespace {

constexpr const char* OK = "";
// Shared by the empty link, a link over 4096 bytes and the forbidden characters, so the message
// alone does not tell which of these checks refused.
constexpr const char* INVALID = "无效外部链接";
constexpr const char* HTTPS_ONLY = "仅允许标准 HTTPS 链接";
constexpr const char* PORT_OR_CREDENTIALS = "仅允许无端口和凭据的 HTTPS 链接";
constexpr const char* IP = "禁止打开非官方或 IP 链接";
constexpr const char* UNAUTHORISED = "未授权的外部域名";

struct LinkCase {
  std::string link;
  std::string error;     // "" when the link passes
  std::string launched;  // what the launcher gets when it passes ("" = the link itself)
};

TEST(OpenExternalLink, Table) {
  const std::string long_path = "https://www.douyin.com/" + std::string(4096 - 23, 'a');
  const LinkCase cases[] = {
      // allowed hosts, each group
      {"https://www.douyin.com/video/123", OK, ""},
      {"https://douyin.com/", OK, ""},
      {"https://v.douyin.com/abc/", OK, ""},
      {"https://www.iesdouyin.com/share/video/1", OK, ""},
      {"https://creator.douyin.com/creator-micro/content/upload", OK, ""},
      {"https://www.xiaohongshu.com/explore/abc?xsec_token=x", OK, ""},
      {"https://creator.xiaohongshu.com/publish/publish", OK, ""},
      {"https://xhslink.com/a/b", OK, ""},
      {"https://www.xhslink.com/a", OK, ""},
      {"https://channels.weixin.qq.com/platform/post/create", OK, ""},
      {"https://vantrel.com/download", OK, ""},
      {"https://api.vantrel.com/", OK, ""},
      {"https://feishu.cn/base/x", OK, ""},
      {"https://abc.feishu.cn/base/x", OK, ""},
      {"https://a.b.larksuite.com/", OK, ""},
      {"https://open.larkoffice.com/", OK, ""},
      {"https://github.com/vantrel/vantrel-desktop/releases/tag/v1.6.0", OK, ""},
      // capitals in the host pass and are launched lower-cased by the parser
      {"https://WWW.Douyin.COM/video/1", OK, "https://www.douyin.com/video/1"},
      // the serialisation is launched: a bare host gets its "/"; dot segments go
      {"https://www.douyin.com", OK, "https://www.douyin.com/"},
      {"https://www.douyin.com/a/../b", OK, "https://www.douyin.com/b"},
      {"https://www.douyin.com/%7e?q=%20#f", OK, ""},
      // length
      {"", INVALID, ""},
      {long_path, OK, ""},
      {long_path + "a", INVALID, ""},
      // characters
      {"https://www.douyin.com/a b", INVALID, ""},
      {"https://www.douyin.com/a\tb", INVALID, ""},
      {"https://www.douyin.com/\n", INVALID, ""},
      {"https://www.douyin.com/\xe3\x80\x80", INVALID, ""},  // ideographic space
      {"https://www.douyin.com/\xc2\x85", INVALID, ""},      // U+0085
      {"https://www.douyin.com/\x7f", INVALID, ""},
      {"https://www.douyin.com/\"", INVALID, ""},
      {"https://www.douyin.com/'", INVALID, ""},
      {"https://www.douyin.com/<x>", INVALID, ""},
      {"https://www.douyin.com\\@evil.com/", INVALID, ""},
      {"https://www.douyin.com/`", INVALID, ""},
      {"https://www.douyin.com/\xff", INVALID, ""},
      // scheme
      {"HTTPS://www.douyin.com/", HTTPS_ONLY, ""},
      {"http://www.douyin.com/", HTTPS_ONLY, ""},
      {"https:/www.douyin.com/", HTTPS_ONLY, ""},
      {"file:///etc/passwd", HTTPS_ONLY, ""},
      {"javascript:alert(1)", HTTPS_ONLY, ""},
      // authority
      {"https://www.douyin.com:443/", PORT_OR_CREDENTIALS, ""},
      {"https://www.douyin.com:8443/", PORT_OR_CREDENTIALS, ""},
      {"https://user@www.douyin.com/", PORT_OR_CREDENTIALS, ""},
      {"https://user:pw@www.douyin.com/", PORT_OR_CREDENTIALS, ""},
      {"https://www.douyin.com@evil.com/", PORT_OR_CREDENTIALS, ""},
      {"https:///www.douyin.com/", PORT_OR_CREDENTIALS, ""},
      {"https://", PORT_OR_CREDENTIALS, ""},
      {"https://?x", PORT_OR_CREDENTIALS, ""},
      // a "@" after the authority is path text, not credentials
      {"https://www.douyin.com/@user", OK, ""},
      // IP and odd hosts
      {"https://127.0.0.1/", IP, ""},
      {"https://0x7f.1/", IP, ""},
      {"https://2130706433/", IP, ""},
      {"https://[::1]/", PORT_OR_CREDENTIALS, ""},  // the colon is caught in the raw text
      {"https://www.douyin.com./", UNAUTHORISED, ""},
      // allow-list
      {"https://evil.com/", UNAUTHORISED, ""},
      {"https://sub.www.douyin.com/", UNAUTHORISED, ""},
      {"https://evil.douyin.com/", UNAUTHORISED, ""},
      {"https://x.creator.xiaohongshu.com/", UNAUTHORISED, ""},
      {"https://www.vantrel.com/", UNAUTHORISED, ""},
      {"https://douyin.com.evil.com/", UNAUTHORISED, ""},
      {"https://evilfeishu.cn/", UNAUTHORISED, ""},
      {"https://feishu.cn.evil.com/", UNAUTHORISED, ""},
      {"https://github.com/other/repo/", UNAUTHORISED, ""},
      {"https://github.com/vantrel/vantrel-desktop", UNAUTHORISED, ""},
      {"https://github.com/vantrel/vantrel-desktop-evil/", UNAUTHORISED, ""},
      {"https://github.com/Vantrel/vantrel-desktop/", UNAUTHORISED, ""},
      {"https://github.com/vantrel/x/../vantrel-desktop/releases", OK,
       "https://github.com/vantrel/vantrel-desktop/releases"},
      {"https://api.github.com/vantrel/vantrel-desktop/", UNAUTHORISED, ""},
  };
  for (const LinkCase& c : cases) {
    // Names the failing link in the test output; the two links of about 4096 bytes are cut to 100
    // so that they do not flood it.
    SCOPED_TRACE(c.link.size() > 100 ? c.link.substr(0, 100) + "..." : c.link);
    // A new recorder for each case starts its counts at zero. It has to exist before the call,
    // which is not handed a launcher.
    testing::RecordingLauncher launcher;
    auto opened = open_external_link(c.link);
    if (c.error.empty()) {
      // A failed ASSERT returns from the whole test, so the first case with the wrong outcome
      // leaves the rest of the table unrun; a failed EXPECT lets the loop go on.
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      ASSERT_EQ(launcher.uris().size(), 1u);
      EXPECT_EQ(launcher.uris()[0], c.launched.empty() ? c.link : c.launched);
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message(), c.error);
      EXPECT_EQ(launcher.launches(), 0u);
    }
  }
}

TEST(OpenExternalLink, ParserRefusalAndLauncherFailureAreReported) {
  testing::RecordingLauncher launcher;
  // Passes the raw-text checks, refused by the URL parser.
  auto bad_host = open_external_link("https://exa%mple.com/");
  // Only the refusal is checked, not its text, as this link belongs to none of the table's message
  // groups.
  ASSERT_FALSE(bad_host.has_value());
  EXPECT_EQ(launcher.launches(), 0u);

  launcher.fail_with("no handler");
  // This link passes every policy check, so the error can only come from the launcher, and its
  // message must reach the caller unchanged.
  auto refused = open_external_link("https://www.douyin.com/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "no handler");
}

}  // namespace
}  // namespace vantrel::policy
