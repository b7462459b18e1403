// The open-platform request against a loopback HTTPS server: outcomes by
// status and code, the reply cap, the exact headers and body, no redirects,
// and no proxy whatever the environment says.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/feishu_open_platform.h"
#include "feishu/sync.h"

namespace vantrel::feishu {
namespace {

using nlohmann::json;
using testing::ScriptedAnswer;

// Sends feishu_https_request to a fake HTTPS server and compares the outcome with a table or with
// the request the server recorded. A test scripts the answer for a method and path first, then
// sends, then reads the result as one string or looks at the recorded requests. The server is a
// fixture member, so scripts and recorded requests do not carry over from one test to the next.
class HttpsChannel : public ::testing::Test {
 protected:
  // Passing nullopt as the token sends no Authorization header. The transport comes from the
  // server because it carries the CA file that the server's certificate is checked against.
  Result<WriteOutcome> request(const std::string& method, std::optional<std::string> token = "t0k",
                               const json& body = {{"fields", {{"a", 1}}}}) {
    return feishu_https_request(server.origin(), token, method, "/open-apis/x", body, server.transport());
  }
  // Folds the three possible results into one string: the error text, "gone", or the reply written
  // out again. A reply is compared in its compact dump, so expected replies must be written
  // without extra spaces.
  std::string outcome(Result<WriteOutcome> r) {
    if (!r) return r.error().message();
    return r->record_gone ? "gone" : r->reply.dump();
  }
  testing::FakeOpenPlatform server;
};

TEST_F(HttpsChannel, OutcomesByStatusAndCode) {
  struct Case {
    std::string method;
    ScriptedAnswer answer;
    std::string expected;
  };
  const std::string failure = "飞书开放平台请求失败（HTTP ";
  // The body is judged before the status: a PUT answered 404 means gone only when the body is
  // JSON, and an empty or HTML body is unreadable instead. Code 1254043 means gone for PUT but is
  // a plain failure for POST. With a 2xx status, a code that is text, null, 0.0 or missing does
  // not fail the request, while -1 does.
  const Case cases[] = {
      {"PUT", {404, R"({"code":99})"}, "gone"},
      {"POST", {404, R"({"msg":"x"})"}, failure + "404，错误码 0）"},
      {"PUT", {404, ""}, FEISHU_REPLY_UNREADABLE},
      {"PUT", {404, "<html></html>", "text/html"}, FEISHU_REPLY_UNREADABLE},
      {"PUT", {200, R"({"code":1254043})"}, "gone"},
      {"POST", {200, R"({"code":1254043})"}, failure + "200，错误码 1254043）"},
      {"POST", {200, R"({"code":1254045})"}, FEISHU_FIELDS_MISSING},
      {"PUT", {400, R"({"code":1254045})"}, FEISHU_FIELDS_MISSING},
      {"POST", {200, R"({"code":0.0,"data":1})"}, R"({"code":0.0,"data":1})"},
      {"POST", {200, R"({"code":"0"})"}, R"({"code":"0"})"},
      {"POST", {200, R"({"code":null})"}, R"({"code":null})"},
      {"POST", {200, R"({"code":18446744073709551615})"}, R"({"code":18446744073709551615})"},
      {"POST", {200, R"({"data":{}})"}, R"({"data":{}})"},
      {"POST", {200, R"({"code":-1})"}, failure + "200，错误码 -1）"},
      {"POST", {500, R"({"code":0})"}, failure + "500，错误码 0）"},
      {"POST", {204, ""}, FEISHU_REPLY_UNREADABLE},
      {"POST", {201, R"({"code":0})"}, R"({"code":0})"},
      {"POST", {302, R"({"moved":true})"}, failure + "302，错误码 0）"},
      {"POST", {200, R"([{"a":1}])"}, R"([{"a":1}])"},
      {"put", {404, R"({"code":0})"}, failure + "404，错误码 0）"},  // lower case sends a POST
  };
  for (const Case& c : cases) {
    // Both methods get the same answer because the method sent can differ from the one asked for:
    // the "put" case arrives as a POST.
    server.script("POST /open-apis/x", c.answer);
    server.script("PUT /open-apis/x", c.answer);
    EXPECT_EQ(outcome(request(c.method)), c.expected) << c.method << " " << c.answer.status << " " << c.answer.body;
  }
  for (const auto& r : server.requests()) {
    if (r.method == "PUT") continue;
    EXPECT_EQ(r.method, "POST");
  }
}

TEST_F(HttpsChannel, ReplyCap) {
  // Builds a body of exactly the given length: 6 opening characters, the filler and 2 closing
  // ones, so 524288 takes 524280 x's.
  auto padded = [](std::size_t total) {
    std::string body = R"({"p":")";
    body += std::string(total - body.size() - 2, 'x');
    return body + "\"}";
  };
  // 524288 bytes is the largest reply accepted, and one byte more is refused. The size error also
  // takes precedence over a 500 status.
  server.script("POST /open-apis/x", ScriptedAnswer{200, padded(524288)});
  EXPECT_TRUE(request("POST"));
  server.script("POST /open-apis/x", ScriptedAnswer{200, padded(524289)});
  EXPECT_EQ(outcome(request("POST")), FEISHU_REPLY_TOO_LARGE);
  server.script("POST /open-apis/x", ScriptedAnswer{500, padded(524289)});
  EXPECT_EQ(outcome(request("POST")), FEISHU_REPLY_TOO_LARGE);
}

TEST_F(HttpsChannel, ExactHeadersAndBody) {
  server.script("POST /open-apis/x", ScriptedAnswer{200, "{}"});
  const json body = json::parse(R"({"fields":{"作品标题":"标题\n\"q\"","b":[1,2],"a":true}})");
  ASSERT_TRUE(request("POST", "t0k", body));
  ASSERT_TRUE(request("POST", std::nullopt, body));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string expected_body = "{\"fields\":{\"a\":true,\"b\":[1,2],\"作品标题\":\"标题\\n\\\"q\\\"\"}}";
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.body, expected_body);
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    // The whole list is compared, so an extra header fails the test too. Authorization goes in
    // second to keep the names in alphabetical order.
    std::vector<std::string> expected = {"Accept", "Content-Length", "Content-Type", "Host"};
    if (i == 0) expected.insert(expected.begin() + 1, "Authorization");
    EXPECT_EQ(names, expected);
    EXPECT_EQ(r.headers.find("Accept")->second, "*/*");
    EXPECT_EQ(r.headers.find("Content-Type")->second, "application/json; charset=utf-8");
    if (i == 0) EXPECT_EQ(r.headers.find("Authorization")->second, "Bearer t0k");
  }
}

TEST_F(HttpsChannel, NoProxyWhateverTheEnvironmentSays) {
  server.script("POST /open-apis/x", ScriptedAnswer{200, "{}"});
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, "http://127.0.0.1:9", 1);
  auto r = request("POST");
  // The variables belong to the whole process, so they are removed before the check and cannot
  // reach later tests.
  for (const char* name : names) ::unsetenv(name);
  EXPECT_TRUE(r) << r.error().message();
}

TEST_F(HttpsChannel, RefusesPlainHttpAndUnknownCertificates) {
  auto plain = feishu_https_request("http://example.invalid", std::nullopt, "POST", "/x", json::object(), {});
  EXPECT_FALSE(plain);
  // The system bundle does not know the test CA.
  HttpTransport no_ca = server.transport();
  no_ca.ca_file.reset();
  // An answer is ready, so the refusal comes from the certificate and not from a missing script.
  server.script("POST /open-apis/x", ScriptedAnswer{200, "{}"});
  EXPECT_FALSE(feishu_https_request(server.origin(), std::nullopt, "POST", "/open-apis/x", json::object(), no_ca));
}

}  // namespace
}  // namespace vantrel::feishu
