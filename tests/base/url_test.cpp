// URL parser behaviour that the Node corpus does not show: the fields the
// program's checks read, refusals of our own, and query building.
#include "base/url.h"

#include <gtest/gtest.h>

namespace vantrel::base {
namespace {

TEST(Url, FieldsTheChecksRead) {
  struct Case {
    const char* input;
    HostKind kind;
    bool ip;
    bool credentials;
    bool has_port;
  } cases[] = {
      {"https://Example.COM:443/a", HostKind::domain, false, false, false},
      {"https://0x7f.1/", HostKind::ipv4, true, false, false},
      {"https://[::1]:8443/", HostKind::ipv6, true, false, true},
      {"https://u@example.com/", HostKind::domain, false, true, false},
      {"https://:p@example.com/", HostKind::domain, false, true, false},
      {"https://:@example.com/", HostKind::domain, false, false, false},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_TRUE(u.has_value()) << c.input;
    EXPECT_TRUE(u->is_http()) << c.input;
    EXPECT_EQ(u->host_kind, c.kind) << c.input;
    EXPECT_EQ(u->is_ip_host(), c.ip) << c.input;
    EXPECT_EQ(u->has_credentials(), c.credentials) << c.input;
    EXPECT_EQ(u->port.has_value(), c.has_port) << c.input;
  }
}

TEST(Url, OtherSchemesAreRecognisedButNotHttp) {
  struct Case {
    const char* input;
    const char* scheme;
    bool has_host;
  } cases[] = {
      {"mailto:a@example.com", "mailto", false},
      {"file:///etc/passwd", "file", false},
      {"file://localhost/etc/passwd", "file", false},
      {"file://server/share", "file", true},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "chrome-extension", true},
      {"JavaScript:alert(1)", "javascript", false},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.input);
    ASSERT_TRUE(u.has_value()) << c.input;
    EXPECT_EQ(u->kind, UrlKind::other);
    EXPECT_FALSE(u->is_http());
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->has_host(), c.has_host) << c.input;
    EXPECT_EQ(u->origin(), "null");
  }
}

TEST(Url, RefusesWhatItCannotHandleSafely) {
  EXPECT_EQ(parse_url("https://ex\xff.com/").error().message(), "invalid UTF-8 in URL");
  EXPECT_EQ(parse_url("https://xn--fiqs8s.cn/").error().message(),
            "international domain names are not supported");
  EXPECT_EQ(parse_url("x", "not a url").error().message(), "relative URL without a base");
  EXPECT_EQ(parse_url("x", "mailto:a@b").error().message(),
            "relative URL against an unsupported base");
  EXPECT_EQ(parse_url("/x").error().message(), "relative URL without a base");
  EXPECT_EQ(parse_url("https://a:99999/").error().message(), "invalid port number");
}

TEST(Url, RedirectResolutionKeepsOnlyWhatTheLocationSays) {
  auto base = parse_url("https://cdn.example/v/a.mp4?sig=1");
  ASSERT_TRUE(base);
  struct Case { const char* location; const char* href; } cases[] = {
      {"/b.mp4", "https://cdn.example/b.mp4"},
      {"b.mp4?x=2", "https://cdn.example/v/b.mp4?x=2"},
      {"//other.example/c", "https://other.example/c"},
      {"http://other.example:80/c", "http://other.example/c"},
      {"?sig=2", "https://cdn.example/v/a.mp4?sig=2"},
  };
  for (const auto& c : cases) {
    auto u = parse_url(c.location, &*base);
    ASSERT_TRUE(u.has_value()) << c.location;
    EXPECT_EQ(u->href(), c.href);
  }
}

TEST(Url, AppendQueryPairFormEncodes) {
  auto u = parse_url("https://www.example/explore/abc");
  ASSERT_TRUE(u);
  append_query_pair(*u, "xsec_token", "AB+c/=");
  append_query_pair(*u, "xsec_source", "pc feed");
  EXPECT_EQ(u->href(), "https://www.example/explore/abc?xsec_token=AB%2Bc%2F%3D&xsec_source=pc+feed");
  auto back = form_urldecode(*u->query);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].second, "AB+c/=");
  EXPECT_EQ(back[1].second, "pc feed");
  auto empty_query = parse_url("https://www.example/?");
  append_query_pair(*empty_query, "a", "b");
  EXPECT_EQ(empty_query->href(), "https://www.example/?a=b");
}

TEST(Url, PercentDecodeLeavesBrokenEscapes) {
  EXPECT_EQ(percent_decode("%41%4a%zz%4%"), "AJ%zz%4%");
  EXPECT_EQ(percent_decode("%E4%B8%AD"), "\xe4\xb8\xad");
}

}  // namespace
}  // namespace vantrel::base
