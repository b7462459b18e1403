// Admission of bridge requests: Host, Origin, X-Bridge-Token and the pairing
// lookup, in that order, and the choice of route by method and exact target.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/bridge_request.h"
#include "bridge_fixture.h"

namespace vantrel::bridge {
namespace {

using testing::EXTENSION_ID;

class Admission : public testing::BridgeFixture {};

TEST_F(Admission, Table) {
  const std::string origin = "chrome-extension://" + EXTENSION_ID;
  std::string upper_token = token_;
  for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string port = std::to_string(state().bridge_port);

  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<BridgeHeader> headers;
    std::string expected;  // "(ok)" or the refusal's reason
  };
  auto std_headers = [&](std::string h, std::string o, std::string t) {
    return std::vector<BridgeHeader>{{"Host", h}, {"Origin", o}, {"X-Bridge-Token", t}};
  };
  std::vector<Case> cases = {
      {"all correct", "GET", "/bridge/v1/rules", std_headers(host(), origin, token_), "(ok)"},
      {"names in lower case", "GET", "/bridge/v1/rules",
       {{"host", host()}, {"origin", origin}, {"x-bridge-token", token_}}, "(ok)"},
      {"names in upper case", "GET", "/bridge/v1/rules",
       {{"HOST", host()}, {"ORIGIN", origin}, {"X-BRIDGE-TOKEN", token_}}, "(ok)"},
      {"localhost", "GET", "/bridge/v1/rules", std_headers("localhost:" + port, origin, token_), "Host"},
      {"no port", "GET", "/bridge/v1/rules", std_headers("127.0.0.1", origin, token_), "Host"},
      {"leading-zero port", "GET", "/bridge/v1/rules", std_headers("127.0.0.1:0" + port, origin, token_), "Host"},
      {"other port", "GET", "/bridge/v1/rules", std_headers("127.0.0.1:17866", origin, token_), "Host"},
      {"two correct Host headers", "GET", "/bridge/v1/rules",
       {{"Host", host()}, {"host", host()}, {"Origin", origin}, {"X-Bridge-Token", token_}},
       "Duplicate bridge header"},
      {"no Host", "GET", "/bridge/v1/rules", {{"Origin", origin}, {"X-Bridge-Token", token_}},
       "Missing bridge header"},
      {"Origin with trailing slash", "GET", "/bridge/v1/rules", std_headers(host(), origin + "/", token_), "Origin"},
      {"Origin id in upper case", "GET", "/bridge/v1/rules",
       std_headers(host(), "chrome-extension://ABCDEFGHIJKLMNOPabcdefghijklmnop", token_), "Origin"},
      {"Origin id with a q", "GET", "/bridge/v1/rules",
       std_headers(host(), "chrome-extension://qbcdefghijklmnopabcdefghijklmnop", token_), "Origin"},
      {"Origin scheme in capitals", "GET", "/bridge/v1/rules",
       std_headers(host(), "CHROME-EXTENSION://" + EXTENSION_ID, token_), "Origin"},
      {"web page Origin", "GET", "/bridge/v1/rules", std_headers(host(), "https://evil.example", token_), "Origin"},
      {"two Origin headers", "GET", "/bridge/v1/rules",
       {{"Host", host()}, {"Origin", origin}, {"Origin", origin}, {"X-Bridge-Token", token_}},
       "Duplicate bridge header"},
      {"token in upper case", "GET", "/bridge/v1/rules", std_headers(host(), origin, upper_token), "Pairing"},
      {"token of 63 characters", "GET", "/bridge/v1/rules", std_headers(host(), origin, token_.substr(1)),
       "Token encoding"},
      {"token with a g", "GET", "/bridge/v1/rules", std_headers(host(), origin, "g" + token_.substr(1)),
       "Token encoding"},
      {"unpaired extension id", "GET", "/bridge/v1/rules",
       std_headers(host(), "chrome-extension://" + std::string(32, 'a'), token_), "Pairing"},
      {"GET with a query", "GET", "/bridge/v1/rules?x=1", std_headers(host(), origin, token_), "Method"},
      {"POST with a query", "POST", "/bridge/v1/capture?x=1", std_headers(host(), origin, token_),
       "Unknown bridge route"},
      {"POST to the rules path", "POST", "/bridge/v1/rules", std_headers(host(), origin, token_),
       "Unknown bridge route"},
      {"POST to the draft path", "POST", "/bridge/v1/draft/pending", std_headers(host(), origin, token_),
       "Unknown bridge route"},
      {"GET of the capture path", "GET", "/bridge/v1/capture", std_headers(host(), origin, token_), "Method"},
      {"method in lower case", "get", "/bridge/v1/rules", std_headers(host(), origin, token_), "Method"},
      {"PUT", "PUT", "/bridge/v1/rules", std_headers(host(), origin, token_), "Method"},
      {"OPTIONS with a token", "OPTIONS", "/bridge/v1/rules", std_headers(host(), origin, token_), "Method"},
      // A browser extension's GET carries no Origin, only Sec-Fetch-Site.
      {"no Origin, fetch site none", "GET", "/bridge/v1/rules",
       {{"Host", host()}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "cors"}, {"X-Bridge-Token", token_}}, "(ok)"},
      {"no Origin, fetch site none, name in lower case", "GET", "/bridge/v1/draft/pending",
       {{"host", host()}, {"sec-fetch-site", "none"}, {"x-bridge-token", token_}, {"X-Platform", "douyin"}}, "(ok)"},
      {"no Origin, fetch site cross-site", "GET", "/bridge/v1/rules",
       {{"Host", host()}, {"Sec-Fetch-Site", "cross-site"}, {"X-Bridge-Token", token_}}, "Origin"},
      {"no Origin, fetch site same-origin", "GET", "/bridge/v1/rules",
       {{"Host", host()}, {"Sec-Fetch-Site", "same-origin"}, {"X-Bridge-Token", token_}}, "Origin"},
      {"no Origin, fetch site None", "GET", "/bridge/v1/rules",
       {{"Host", host()}, {"Sec-Fetch-Site", "None"}, {"X-Bridge-Token", token_}}, "Origin"},
      {"no Origin, two fetch site headers", "GET", "/bridge/v1/rules",
       {{"Host", host()}, {"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "none"}, {"X-Bridge-Token", token_}},
       "Origin"},
      {"no Origin, no fetch site", "GET", "/bridge/v1/rules", {{"Host", host()}, {"X-Bridge-Token", token_}},
       "Origin"},
      {"no Origin, fetch site none, unknown token", "GET", "/bridge/v1/rules",
       {{"Host", host()}, {"Sec-Fetch-Site", "none"}, {"X-Bridge-Token", std::string(64, 'b')}}, "Pairing"},
      {"no Origin, fetch site none, token in upper case", "GET", "/bridge/v1/rules",
       {{"Host", host()}, {"Sec-Fetch-Site", "none"}, {"X-Bridge-Token", upper_token}}, "Pairing"},
      {"no Origin, fetch site none, other host", "GET", "/bridge/v1/rules",
       {{"Host", "localhost:" + port}, {"Sec-Fetch-Site", "none"}, {"X-Bridge-Token", token_}}, "Host"},
      {"web page Origin with fetch site none", "GET", "/bridge/v1/rules",
       {{"Host", host()}, {"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "none"}, {"X-Bridge-Token", token_}},
       "Origin"},
      {"preflight without a token", "OPTIONS", "/bridge/v1/capture",
       {{"Host", host()}, {"Origin", origin}, {"Access-Control-Request-Method", "POST"}}, "Missing bridge header"},
  };
  for (auto& c : cases) {
    BridgeRequest r;
    r.method = c.method;
    r.target = c.target;
    r.headers = c.headers;
    EXPECT_EQ(message(handle(std::move(r))), c.expected) << c.name;
  }
}

TEST_F(Admission, ForeignPlainTextPostChangesNothing) {
  db_.exec("UPDATE bridge_pairings SET last_used_at='before'");
  // What a web page can send without a preflight: a text/plain POST from its
  // own origin.
  BridgeRequest r;
  r.method = "POST";
  r.target = "/bridge/v1/capture";
  r.headers = {{"Host", host()}, {"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}};
  r.body = testing::string_reader(R"({"protocolVersion":1})");
  EXPECT_EQ(message(handle(std::move(r))), "Origin");
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM captures"), 0);
  EXPECT_EQ(db_.text("SELECT last_used_at FROM bridge_pairings"), "before");
}

TEST_F(Admission, AdmittedRequestRecordsItsUseWhateverTheRoute) {
  db_.exec("UPDATE bridge_pairings SET last_used_at='before'");
  EXPECT_EQ(message(handle(request("GET", "/bridge/v1/nothing"))), "Method");
  EXPECT_NE(db_.text("SELECT last_used_at FROM bridge_pairings"), "before");
}

TEST_F(Admission, RepairingRevokesTheOldToken) {
  {
    auto guard = db::lock_database(state());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(trust::pair_extension(guard->conn(), EXTENSION_ID));
  }
  EXPECT_EQ(message(handle(request("GET", "/bridge/v1/rules"))), "Pairing");
}

TEST_F(Admission, WithoutOriginTheTokenNamesTheExtension) {
  const std::vector<BridgeHeader> headers = {
      {"Host", host()}, {"Sec-Fetch-Site", "none"}, {"X-Bridge-Token", token_}};
  auto without_origin = [&] {
    BridgeRequest r;
    r.method = "GET";
    r.target = "/bridge/v1/rules";
    r.headers = headers;
    return r;
  };
  // A second extension: only its own row records the use.
  const std::string other = std::string(32, 'k');
  {
    auto guard = db::lock_database(state());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(trust::pair_extension(guard->conn(), other));
  }
  db_.exec("UPDATE bridge_pairings SET last_used_at='before'");
  EXPECT_EQ(message(handle(without_origin())), "(ok)");
  EXPECT_NE(db_.text("SELECT last_used_at FROM bridge_pairings WHERE extension_id='" + EXTENSION_ID + "'"), "before");
  EXPECT_EQ(db_.text("SELECT last_used_at FROM bridge_pairings WHERE extension_id='" + other + "'"), "before");

  // A token that matches two pairings names no extension: refused, nothing written.
  db_.exec("UPDATE bridge_pairings SET bridge_token_hash=(SELECT bridge_token_hash FROM bridge_pairings WHERE "
           "extension_id='" + EXTENSION_ID + "'), last_used_at='before'");
  EXPECT_EQ(message(handle(without_origin())), "Pairing");
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM bridge_pairings WHERE last_used_at='before'"), 2);
  // With its Origin each extension is still told apart.
  EXPECT_EQ(message(handle(request("GET", "/bridge/v1/rules"))), "(ok)");
}

TEST_F(Admission, BrokenDatabaseLock) {
  state().db.poison_for_testing();
  EXPECT_EQ(message(handle(request("GET", "/bridge/v1/rules"))), "Database unavailable");
}

TEST(BridgeReply, SuccessIsCompactJsonAndEveryFailureIsTheSame) {
  auto ok = bridge_reply(nlohmann::json{{"b", 1}, {"a", nullptr}});
  EXPECT_EQ(ok.first, 200);
  EXPECT_EQ(ok.second, R"({"a":null,"b":1})");
  auto refused = bridge_reply(fail("Host"));
  EXPECT_EQ(refused.first, 403);
  EXPECT_EQ(refused.second, "Bridge request rejected");
  // A value that cannot be written as JSON (invalid UTF-8) is a refusal too.
  auto bad = bridge_reply(nlohmann::json(std::string("\xff")));
  EXPECT_EQ(bad, refused);
}

}  // namespace
}  // namespace vantrel::bridge
