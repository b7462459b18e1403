#include <gtest/gtest.h>

#include "cdn/fetch.h"

namespace vantrel::cdn {
namespace {

TEST(CheckMediaUrl, Table) {
  FetchConfig config;
  config.built_in_domains = {"b.example", "douyinvod.com"};
  // Entries that only an address's text could end with: still never matched.
  const std::vector<std::string> rule_hosts = {"rules.example", "0.0.1", "1"};
  const MediaUrl base{"https://v.b.example/dir/file?x=1", "v.b.example"};

  struct Case {
    const char* url;
    bool with_base;
    const char* want;  // the href, or the refusal
  };
  const Case cases[] = {
      {"https://b.example/v.mp4", false, "https://b.example/v.mp4"},
      {"https://a.b.example/v.mp4", false, "https://a.b.example/v.mp4"},
      {"https://A.B.Example/v.mp4", false, "https://a.b.example/v.mp4"},
      {"https://x.rules.example/p", false, "https://x.rules.example/p"},
      {"https://ab.example/v.mp4", false, UNAUTHORISED_MEDIA_HOST},
      {"https://b.example.evil.test/v", false, UNAUTHORISED_MEDIA_HOST},
      {"https://v.douyinvod.com.cn/v", false, UNAUTHORISED_MEDIA_HOST},
      // Characters that a parser would quietly drop or repair.
      {"", false, INVALID_MEDIA_URL},
      {"https://b.example/a b", false, INVALID_MEDIA_URL},
      {"https://b.example/a\tb", false, INVALID_MEDIA_URL},
      {" https://b.example/", false, INVALID_MEDIA_URL},
      {"https://b.example\\@evil.test/", false, INVALID_MEDIA_URL},
      {"https://b.example/\xC2\xA0", false, INVALID_MEDIA_URL},    // U+00A0
      {"https://b.example/\xE3\x80\x80", false, INVALID_MEDIA_URL},  // U+3000
      {"https://b.example/\xC2\x85", false, INVALID_MEDIA_URL},      // U+0085
      {"https://b.example/\xFF", false, INVALID_MEDIA_URL},
      // Authority rules.
      {"https://", false, INVALID_MEDIA_DOMAIN},
      {"https:///b.example/", false, INVALID_MEDIA_DOMAIN},
      {"https://user@b.example/", false, INVALID_MEDIA_DOMAIN},
      {"https://b.example:443/", false, INVALID_MEDIA_DOMAIN},
      {"https://b.example:8443/", false, INVALID_MEDIA_DOMAIN},
      {"//b.example/x", true, "https://b.example/x"},
      // Other schemes and relative references.
      {"http://b.example/v", false, INVALID_REDIRECT},
      {"HTTPS://b.example/v", false, INVALID_REDIRECT},
      {"javascript:alert(1)", true, INVALID_REDIRECT},
      {"/x", false, INVALID_REDIRECT},
      {"/x", true, "https://v.b.example/x"},
      {"../y?z", true, "https://v.b.example/y?z"},
      {"http:/b.example/x", true, INVALID_REDIRECT},
      // Address spellings that fooled other filters: an address host never
      // matches a domain entry, whatever its text.
      {"https://0/", false, UNAUTHORISED_MEDIA_HOST},
      {"https://127.1/", false, UNAUTHORISED_MEDIA_HOST},
      {"https://0x7f.1/", false, UNAUTHORISED_MEDIA_HOST},
      {"https://017700000001/", false, UNAUTHORISED_MEDIA_HOST},
      {"https://2130706433/", false, UNAUTHORISED_MEDIA_HOST},
      {"https://012.0.0.1/", false, UNAUTHORISED_MEDIA_HOST},
      {"https://10.0.0.1/", false, UNAUTHORISED_MEDIA_HOST},
      {"https://[::ffff:7f00:1]/", false, INVALID_MEDIA_DOMAIN},  // the colon is refused before parsing
  };
  for (const auto& c : cases) {
    auto r = check_media_url(c.url, c.with_base ? &base : nullptr, rule_hosts, config);
    const std::string got = r ? r->href : r.error().message();
    EXPECT_EQ(got, c.want) << "url: " << c.url;
  }
}

TEST(CheckMediaUrl, BuiltInDomainsAreTheSixteenOfTheBuild) {
  const auto& domains = media_cdn_domains();
  EXPECT_EQ(domains.size(), 16u);
  // A rule package can add hosts but never remove the built-in ones.
  auto r = check_media_url("https://v26.douyinvod.com/x", nullptr, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->host, "v26.douyinvod.com");
}

}  // namespace
}  // namespace vantrel::cdn
