/*
 * Pins the application's fixed configuration and the URL scope for outgoing HTTP.
 * build_app_context() runs with and without two environment variables set, and its fields are
 * compared with literal values, so a change to the configuration has to be made here as well. The
 * scope tests need no network: they pass URLs and patterns as text to match_http_scope() and
 * parse_scope_pattern() and look at whether a value comes back.
 */
#include "framework/app_context.h"

#include <gtest/gtest.h>

#include "framework/http_facility.h"

namespace vantrel::framework {
namespace {

// The whole string is compared, so order and separators count too. The origin passed in appears
// under connect-src, img-src and media-src, while script-src stays at 'self'.
TEST(AppContext, PolicyHasSixDirectivesInOrder) {
  EXPECT_EQ(content_security_policy("http://127.0.0.1:41234"),
            "default-src 'self'; script-src 'self'; "
            "connect-src 'self' ipc: http://127.0.0.1:41234; "
            "img-src 'self' https: http://127.0.0.1:41234 blob: data:; "
            "media-src 'self' https: http://127.0.0.1:41234 blob:; "
            "style-src 'self' 'unsafe-inline'");
}

TEST(AppContext, DescribesTheOneWindowAndTheCapability) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.product_name, "Vantrel");
  EXPECT_EQ(context.version, "1.5.3");
  EXPECT_EQ(context.identifier, "com.vantrel.desktop");
  EXPECT_EQ(context.dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.title, "Vantrel");
  EXPECT_EQ(context.window.width, 1280);
  EXPECT_EQ(context.window.height, 820);
  EXPECT_EQ(context.window.min_width, 900);
  EXPECT_EQ(context.window.min_height, 620);
  EXPECT_EQ(context.capability.identifier, "bound-control");
  EXPECT_EQ(context.capability.description, "Control plane and media bucket for this build");
  // At least two, since a test build may append a third; ASSERT stops the test before a short list
  // is indexed.
  ASSERT_GE(context.capability.http_allow.size(), 2u);
  EXPECT_EQ(context.capability.http_allow[0].scheme, "https");
  EXPECT_EQ(context.capability.http_allow[0].host, "api.vantrel.com");
  EXPECT_EQ(context.capability.http_allow[0].port, 443);
  EXPECT_EQ(context.capability.http_allow[1].host, "storage.vantrel.com");
}

TEST(AppContext, TestEntriesAreLoopbackOnly) {
  setenv("VANTREL_TEST_CONTROL_PLANE_ORIGIN", "http://127.0.0.1:18080", 1);
  setenv("VANTREL_TEST_OBJECT_STORAGE_ORIGIN", "https://evil.example:443", 1);
  const AppContext context = build_app_context();
  // Unset before the checks, because a failed ASSERT leaves the test at once and the variables
  // would stay set for later tests in the process.
  unsetenv("VANTREL_TEST_CONTROL_PLANE_ORIGIN");
  unsetenv("VANTREL_TEST_OBJECT_STORAGE_ORIGIN");
#ifdef VANTREL_TEST_BUILD
  // Two fixed entries plus the loopback one; the https origin outside loopback adds nothing.
  ASSERT_EQ(context.capability.http_allow.size(), 3u);
  EXPECT_EQ(context.capability.http_allow[2].scheme, "http");
  EXPECT_EQ(context.capability.http_allow[2].host, "127.0.0.1");
  EXPECT_EQ(context.capability.http_allow[2].port, 18080);
#else
  EXPECT_EQ(context.capability.http_allow.size(), 2u);
#endif
}

TEST(HttpScope, MatchesParsedSchemeHostAndPortOnly) {
  // A URL with no port counts as 443 under https, so it matches just as :443 does, while :8443
  // fails. Host case is ignored, but the host must be equal: a longer name, a subdomain or user
  // info before the host is refused.
  const std::vector<HttpScopeEntry> allow = {{"https", "api.vantrel.com", 443}, {"https", "storage.vantrel.com", 443}};
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://api.vantrel.com/v1/asr?x=1#y", true},
      {"https://API.Vantrel.COM/v1", true},
      {"https://api.vantrel.com:443/", true},
      {"https://storage.vantrel.com/bucket/key?X-Amz-Signature=abc", true},
      {"http://api.vantrel.com/v1", false},
      {"https://api.vantrel.com:8443/v1", false},
      {"https://api.vantrel.com.evil.example/", false},
      {"https://evil.example/?https://api.vantrel.com/", false},
      {"https://evil.example/https://api.vantrel.com/", false},
      {"https://user:pw@api.vantrel.com/", false},
      {"https://api.vantrel.com@evil.example/", false},
      {"https://sub.api.vantrel.com/", false},
      {"ftp://api.vantrel.com/", false},
      {"api.vantrel.com/v1", false},
      {"", false},
      {"https://127.0.0.1/", false},
  };
  for (const Case& c : cases) {
    auto matched = match_http_scope(allow, c.url);
    EXPECT_EQ(matched.has_value(), c.allowed) << c.url;
    if (!c.allowed && !matched) {
      EXPECT_EQ(matched.error().message(), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
}

TEST(HttpScope, ParsesAllowListPatterns) {
  auto entry = parse_scope_pattern("https://Storage.Vantrel.com/**");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->host, "storage.vantrel.com");
  EXPECT_EQ(entry->port, 443);
  auto loopback = parse_scope_pattern("http://127.0.0.1:8080/**");
  ASSERT_TRUE(loopback.has_value());
  EXPECT_EQ(loopback->port, 8080);
  // Refused in turn: a single star, an empty host, port 0, a port above 65535, user info, a file
  // scheme, and a colon with no port after it.
  for (const char* bad : {"https://host/*", "https:///**", "https://host:0/**", "https://host:99999/**",
                          "https://u@host/**", "file://host/**", "https://host:/**"}) {
    EXPECT_FALSE(parse_scope_pattern(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vantrel::framework
