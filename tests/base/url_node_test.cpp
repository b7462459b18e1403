// The URL parser against Node's WHATWG URL on a corpus of tricky inputs.
// Node runs once over the whole table; every field a browser exposes is
// compared. Inputs marked `refuse` are ones this parser refuses on purpose
// (international host names): Node must accept them and we must refuse them.
// Inputs of other schemes are compared on scheme and host only, which is all
// the parser works out for them. Where Node's URL (ada 2.9) departs from the
// URL Standard, `standard_href` holds the standard's result and wins.
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "support/temp_dir.h"

namespace vantrel::base {
namespace {

struct Case {
  const char* input;
  const char* base = nullptr;
  bool refuse = false;
  const char* standard_href = nullptr;
};

constexpr const char* kBase = "https://a.example/b/c/d?q#f";
constexpr const char* kCredBase = "https://u:p@a.example:8443/x/y";

const Case kCases[] = {
    // scheme, case, default port, port forms
    {"https://example.com"},
    {"HTTPS://EXAMPLE.COM/Path"},
    {"https://example.com:443/"},
    {"http://example.com:80/a"},
    {"http://example.com:443/a"},
    {"https://example.com:0443/"},
    {"https://example.com:8443/x"},
    {"https://example.com:65535/"},
    {"https://example.com:65536/"},
    {"https://example.com:44a/"},
    {"https://example.com:-1/"},
    {"https://example.com:/"},
    {"https://example.com:99999999999999999999/"},
    // userinfo
    {"https://user:pass@example.com/"},
    {"https://user@example.com/"},
    {"https://:pass@example.com/"},
    {"https://:@example.com/"},
    {"https://@example.com/"},
    {"https://a@b@example.com/"},
    {"https://user:pa:ss@example.com/"},
    {"https://us er:p%41ss@example.com/"},
    {"https://a^b|c:d^e@example.com/"},
    {"https://user@/"},
    {"https://user@:443/"},
    {"https://example.com@evil.example/"},
    {"https://evil.example\\@example.com/"},
    // slashes, white space, controls
    {"https:///example.com"},
    {"https:example.com"},
    {"https:\\\\example.com\\a\\b"},
    {"https:/\\/\\example.com/"},
    {"  https://example.com/ \n"},
    {"https://exa\tmple.com/pa\nth"},
    {"\x01https://example.com/\x1f"},
    {"https://exa mple.com/"},
    {"https://example.com\x7f/"},
    // hosts: percent escapes, forbidden characters, dots
    {"https://ex%41mple.com/"},
    {"https://ex%2fample.com/"},
    {"https://ex%00ample.com/"},
    {"https://ex%2Eample.com/"},
    {"https://example.com./"},
    {"https://a..b/"},
    {"https://./"},
    {"https://a^b/"},
    {"https://a|b/"},
    {"https://a<b/"},
    {"https://a%/"},
    {"https://a*b_c-d/"},
    {"https:///"},
    {"https://"},
    {"https://:443/"},
    {"https://?x"},
    // IPv4 in all its forms
    {"https://0x7f.1/"},
    {"https://127.1/"},
    {"https://2130706433/"},
    {"https://0177.0.0.1/"},
    {"https://0x7F.0x00.0x00.0x01/"},
    {"https://127.0.0.1./"},
    {"https://1.2.3.4.5/"},
    {"https://256.0.0.1/"},
    {"https://1.2.3.256/"},
    {"https://1.2.65536/"},
    {"https://4294967295/"},
    {"https://4294967296/"},
    {"https://foo.09/"},
    {"https://foo.0x/"},
    {"https://foo.0xg/"},
    {"https://09.foo/"},
    {"https://1.2.3.08/"},
    {"https://0x/"},
    {"https://%30x7f.1/"},
    // IPv6
    {"https://[::1]/"},
    {"https://[0:0:0:0:0:0:0:1]:8443/"},
    {"https://[2001:DB8::1]:443/"},
    {"https://[::ffff:192.168.0.1]/"},
    {"https://[1:0:0:2:0:0:0:3]/"},
    {"https://[1:0:0:0:2:0:0:3]/"},
    {"https://[0:0:1:0:0:0:0:0]/"},
    {"https://[1::2::3]/"},
    {"https://[::1/"},
    {"https://[g::1]/"},
    {"https://[::1.2.3]/"},
    {"https://[::1.2.3.04]/"},
    {"https://[1:2:3:4:5:6:7:8:9]/"},
    {"https://[1:2:3:4:5:6:1.2.3.4]/"},
    {"https://[::]/"},
    {"https://[::1]x/"},
    {"https://[%3A%3A1]/"},
    // paths: dot segments, encoding
    {"https://example.com/a/./b/../c"},
    {"https://example.com/a/%2e/b/%2E%2e/c"},
    {"https://example.com/a/.%2E/c/%2e."},
    {"https://example.com/../../x"},
    {"https://example.com/a/b/.."},
    {"https://example.com/a/b/."},
    {"https://example.com/a/b/..."},
    // ada 2.9 keeps "/.b/.." and "/.b/." as written; the standard removes them
    {"https://example.com/a/.b/../c", nullptr, false, "https://example.com/a/c"},
    {"https://example.com/a/.b/./c", nullptr, false, "https://example.com/a/.b/c"},
    {"https://example.com\\a\\..\\b"},
    {"https://example.com/a b/\"q\"/<>/`{}/^|/'"},
    {"https://example.com/\xe4\xb8\xad\xe6\x96\x87?q=\xe4\xb8\xad#\xe4\xb8\xad"},
    {"https://example.com/%zz/%41/%"},
    {"https://example.com/a?b c'd\"e<>`{}#f g`h\"<>{}"},
    {"https://example.com/?#"},
    {"https://example.com/a#b#c"},
    {"https://example.com/a?b?c/../d"},
    {"https://example.com/\x01\x7f?\x01#\x01"},
    {"https://example.com//a//b/"},
    {"https://example.com?x=1"},
    {"https://example.com#frag"},
    // other special schemes
    {"ftp://example.com:21/x"},
    {"ws://example.com:80/"},
    {"wss://example.com:443/"},
    // other schemes: only scheme and host are worked out
    {"file:///etc/passwd"},
    {"file://localhost/x"},
    {"file://server/share"},
    {"file://LOCALHOST/x"},
    {"mailto:someone@example.com"},
    {"javascript:alert(1)"},
    {"data:text/plain,hi"},
    {"foo://user@HOST:1/x"},
    {"foo://h%41st/"},
    {"foo://h^st/"},
    {"foo://[::1]:8/"},
    {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
    {"Chrome-Extension://abcdefghijklmnopabcdefghijklmnop"},
    // international host names: refused on purpose
    {"https://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/", nullptr, true},
    {"https://xn--fiqs8s.cn/", nullptr, true},
    {"https://EXAMPLE\xe3\x80\x82" "com/", nullptr, true},
    {"https://%E4%BE%8B.com/", nullptr, true},
    {"https://\xef\xbd\x85xample.com/", nullptr, true},
    // no scheme, no base
    {"//example.com/x"},
    {"/x"},
    {""},
    {"1http://a/"},
    {"http//example.com"},
    // relative references
    {"g", kBase},
    {"./g", kBase},
    {"g/", kBase},
    {"/g", kBase},
    {"//g", kBase},
    {"?y", kBase},
    {"g?y", kBase},
    {"#s", kBase},
    {"g#s", kBase},
    {"", kBase},
    {".", kBase},
    {"..", kBase},
    {"../g", kBase},
    {"../../../../g", kBase},
    {"/./g", kBase},
    {"g;x=1/../y", kBase},
    {"https:g", kBase},
    {"http:g", kBase},
    {"https://other.example/z", kBase},
    {"\\\\other.example\\z", kBase},
    {"/\\other.example/z", kBase},
    {"///other.example/z", kBase},
    {"  ../g  ", kBase},
    {"mailto:x@y", kBase},
    {"%2e%2e/g", kBase},
    {"../z", kCredBase},
    {"?q", kCredBase},
    {"//b.example/z", kCredBase},
    {"https://a.example:8443", kCredBase},
};

std::string run_node(const std::string& script_path, const std::string& data_path,
                     const std::string& form_path) {
  std::string command = "node '" + script_path + "' '" + data_path + "' '" + form_path + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

constexpr const char* kScript = R"JS(
const fs = require('fs');
const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.map(([input, base]) => {
  try {
    const u = base === null ? new URL(input) : new URL(input, base);
    return {ok: true, href: u.href, protocol: u.protocol, username: u.username, password: u.password,
            hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search,
            hash: u.hash, origin: u.origin};
  } catch (e) {
    return {ok: false};
  }
});
const forms = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
const decoded = forms.decode.map((t) => [...new URLSearchParams(t)]);
const encoded = forms.encode.map((pairs) => new URLSearchParams(pairs).toString());
process.stdout.write(JSON.stringify({urls: out, decoded, encoded}));
)JS";

const char* const kFormTexts[] = {
    "a=1&b=2", "a+b=c+d", "%zz=%41%4", "=x", "x", "&&a&&b=", "a=b=c", "%E4%B8%AD=%FF",
    "%E2%82=1", "%F0%9F%98%80=%ED%A0%80", "xsec_token=AB%2Bc%2F%3D&xsec_source=pc_feed",
    "\xe4\xb8\xad=%20+", ";a=1;b",
};

const std::vector<FormPairs> kFormPairs = {
    {{"a b", "c&d"}, {"=", "%"}},
    {{"\xe4\xb8\xad", "*-._~!'()"}, {"", ""}},
    {{"\x01\x7f", "+/?#"}},
};

TEST(UrlAgainstNode, CorpusMatchesWhatwgUrl) {
  testing::TempDir dir;
  nlohmann::json data = nlohmann::json::array();
  for (const auto& c : kCases) {
    data.push_back({c.input, c.base ? nlohmann::json(c.base) : nlohmann::json(nullptr)});
  }
  testing::write_file(dir / "url.js", kScript);
  testing::write_file(dir / "cases.json", data.dump());
  nlohmann::json forms = {{"decode", kFormTexts}, {"encode", nlohmann::json::array()}};
  for (const auto& pairs : kFormPairs) forms["encode"].push_back(pairs);
  testing::write_file(dir / "forms.json", forms.dump());
  std::string output = run_node((dir / "url.js").string(), (dir / "cases.json").string(),
                                (dir / "forms.json").string());
  nlohmann::json reply = nlohmann::json::parse(output, nullptr, false);
  ASSERT_TRUE(reply.is_object() && reply["urls"].size() == std::size(kCases))
      << "node (20 or newer) is needed for this test; it said: " << output;
  const nlohmann::json& expected = reply["urls"];

  for (std::size_t i = 0; i < std::size(kFormTexts); ++i) {
    nlohmann::json ours = form_urldecode(kFormTexts[i]);
    EXPECT_EQ(ours, reply["decoded"][i]) << kFormTexts[i];
  }
  for (std::size_t i = 0; i < kFormPairs.size(); ++i) {
    EXPECT_EQ(form_urlencode(kFormPairs[i]), reply["encoded"][i]);
  }

  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    const nlohmann::json& e = expected[i];
    SCOPED_TRACE(std::string("input: ") + nlohmann::json(c.input).dump() +
                 (c.base ? std::string(" base: ") + c.base : std::string()));
    Result<Url> ours = c.base ? parse_url(c.input, c.base) : parse_url(c.input);
    if (c.standard_href) {
      ASSERT_TRUE(ours.has_value()) << ours.error().message();
      EXPECT_EQ(ours->href(), c.standard_href);
      continue;
    }
    if (c.refuse) {
      EXPECT_TRUE(e["ok"].get<bool>()) << "corpus says Node accepts this";
      EXPECT_FALSE(ours.has_value()) << ours->href();
      continue;
    }
    if (!e["ok"].get<bool>()) {
      EXPECT_FALSE(ours.has_value()) << ours->href();
      continue;
    }
    ASSERT_TRUE(ours.has_value()) << ours.error().message() << "; node: " << e["href"];
    EXPECT_EQ(ours->scheme + ":", e["protocol"]);
    EXPECT_EQ(ours->host, e["hostname"]);
    if (ours->kind == UrlKind::other) {
      EXPECT_EQ(e["origin"], "null");
      continue;
    }
    EXPECT_EQ(ours->href(), e["href"]);
    EXPECT_EQ(ours->origin(), e["origin"]);
    EXPECT_EQ(ours->username, e["username"]);
    EXPECT_EQ(ours->password.value_or(""), e["password"]);
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", e["port"]);
    EXPECT_EQ(ours->path, e["pathname"]);
    EXPECT_EQ(ours->query && !ours->query->empty() ? "?" + *ours->query : "", e["search"]);
    EXPECT_EQ(ours->fragment && !ours->fragment->empty() ? "#" + *ours->fragment : "", e["hash"]);
  }
}

}  // namespace
}  // namespace vantrel::base
