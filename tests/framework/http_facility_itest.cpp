/*
 * Runs http_fetch() against a ScriptedServer on loopback and checks both ends: the JSON reply
 * handed back and the raw request text the server recorded. A test starts a server whose handler
 * returns a ready-made response, builds a Capability that admits that server's port, and sends a
 * JSON request made by payload(). Where a request must be refused early, the server's connection
 * count is checked along with the error text. Ports are known only at run time, so URLs and scope
 * entries are built from server.port().
 */
#include "framework/http_facility.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json.h"
#include "raw_http.h"

namespace vantrel::framework {
namespace {

using testing::ScriptedServer;

// `extra` goes straight between two header lines, so it must be empty or whole lines that each end
// in CRLF. "Connection: close" keeps a later fetch from reusing the connection, which lets tests
// compare connection counts with request counts.
std::string ok_reply(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

// A scope with one entry, for exactly this port; a URL with another scheme, host or port is
// refused.
Capability loopback(std::uint16_t port) {
  Capability capability;
  capability.http_allow.push_back({"http", "127.0.0.1", port});
  return capability;
}

std::string payload(nlohmann::json value) { return value.dump(); }

// A header list as the page sends it: an array of [name, value] pairs
// (nlohmann would read nested braces of pairs as an object).
nlohmann::json header_list(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, value] : pairs) list.push_back(nlohmann::json::array({name, value}));
  return list;
}

TEST(HttpFacility, SendsAnAllowedRequestAsGiven) {
  ScriptedServer server([](const std::string&) { return ok_reply("{\"ok\":true}", "X-Reply: yes\r\n"); });
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/jobs?a=1";
  // The method is given in lower case and must reach the server as PUT. The body travels as Base64
  // inside the JSON, which lets it hold the control byte 0x01; the server must see the decoded
  // bytes.
  auto reply = http_fetch(loopback(server.port()),
                          payload({{"method", "put"},
                                   {"url", url},
                                   {"headers", header_list({{"Authorization", "Bearer t"}, {"X-Empty", ""}})},
                                   {"body", base::base64_encode(std::string_view("音频\x01"))}}));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  const auto json = base::parse_json(*reply).value();
  EXPECT_EQ(json["status"], 200);
  EXPECT_EQ(json["url"], url);
  EXPECT_EQ(base::base64_decode_strict(json["body"].get<std::string>()).value(),
            std::vector<std::uint8_t>({'{', '"', 'o', 'k', '"', ':', 't', 'r', 'u', 'e', '}'}));
  // Header names come back in lower case: the server sent X-Reply. The two strings in braces make
  // a JSON array here, not an object, which is the shape of a header pair.
  EXPECT_NE(std::find(json["headers"].begin(), json["headers"].end(), nlohmann::json({"x-reply", "yes"})),
            json["headers"].end());
  const std::string seen = server.requests().at(0);
  EXPECT_TRUE(seen.starts_with("PUT /v1/jobs?a=1 HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("Authorization: Bearer t\r\n"), std::string::npos);
  // libcurl drops a header written as "Name:" with nothing after it, so an empty value needs
  // libcurl's separate form to be sent at all.
  EXPECT_NE(seen.find("X-Empty:"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("音频\x01"));
}

// The header lines of a request as it reached the server, in order.
std::vector<std::string> header_lines(const std::string& request) {
  std::vector<std::string> lines;
  const std::size_t end = request.find("\r\n\r\n");
  // Starts after the request line. `end` is the CRLF that closes the last header, so after that
  // line pos is end + 2 and the loop stops before the blank line.
  std::size_t pos = request.find("\r\n") + 2;
  while (pos < end) {
    const std::size_t next = request.find("\r\n", pos);
    lines.push_back(request.substr(pos, next - pos));
    pos = next + 2;
  }
  // Sorted, so that a comparison does not depend on the order in which the headers were written.
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(HttpFacility, SendsExactlyThePagesHeaders) {
  ScriptedServer server([](const std::string&) { return ok_reply(""); });
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/upload";
  // Large enough for libcurl to ask for "100-continue" on its own.
  const std::string big(2 * 1024 * 1024, 'a');
  const std::string big64 = base::base64_encode(std::string_view(big));
  // `lines` is the full set of headers expected on the wire, so one that libcurl adds by itself,
  // such as its default Accept, Expect or a form Content-Type on a POST, fails the case. The
  // page's spelling of a name is kept (content-type), except that content-length arrives as
  // Content-Length. A GET without a body has just Host.
  struct Case {
    nlohmann::json request;
    std::vector<std::string> lines;
  } cases[] = {
      // A signed upload: exactly the required headers, Content-Length among them.
      {{{"method", "PUT"}, {"url", url}, {"body", big64},
        {"headers", header_list({{"content-length", std::to_string(big.size())}, {"x-oss-meta-a", "1"}})}},
       {"Content-Length: " + std::to_string(big.size()), host, "x-oss-meta-a: 1"}},
      {{{"method", "POST"}, {"url", url}, {"body", base::base64_encode(std::string_view("{}"))},
        {"headers", header_list({{"content-type", "application/json"}, {"Accept", "application/json"}})}},
       {"Accept: application/json", "Content-Length: 2", host, "content-type: application/json"}},
      {{{"method", "POST"}, {"url", url}, {"body", base::base64_encode(std::string_view("k=v"))}},
       {"Content-Length: 3", host}},
      {{{"method", "GET"}, {"url", url}}, {host}},
      {{{"method", "HEAD"}, {"url", url}, {"headers", header_list({{"If-None-Match", "\"e\""}})}},
       {host, "If-None-Match: \"e\""}},
      // An empty body with its length given still says so.
      {{{"method", "PUT"}, {"url", url}, {"headers", header_list({{"Content-Length", "0"}})}},
       {"Content-Length: 0", host}},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    HttpLimits limits;
    // Room for the 2 MiB upload in the first case.
    limits.default_timeout = std::chrono::seconds(20);
    auto reply = http_fetch(loopback(server.port()), payload(c.request), limits);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    const auto requests = server.requests();
    // The server is shared by all the cases, so its list must grow by exactly one per fetch; a
    // retry or a second request would show up here.
    ASSERT_EQ(requests.size(), ++seen);
    std::vector<std::string> expected = c.lines;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(header_lines(requests.back()), expected)
        << c.request["method"] << " " << c.request.value("headers", nlohmann::json()).dump();
  }
  // What follows the four bytes of the blank line is the body, and all 2,097,152 bytes of it must
  // have arrived.
  EXPECT_EQ(server.requests().at(0).size() - server.requests().at(0).find("\r\n\r\n") - 4, big.size());

  // A Content-Length other than the body's is refused before any connection.
  for (const std::string& length : {std::string("1"), std::to_string(big.size() + 1), std::string(" 2")}) {
    auto refused = http_fetch(loopback(server.port()), payload({{"method", "PUT"},
                                                                {"url", url},
                                                                {"body", base::base64_encode(std::string_view("ab"))},
                                                                {"headers", header_list({{"Content-Length", length}})}}));
    ASSERT_FALSE(refused.has_value()) << length;
    EXPECT_EQ(refused.error().message(), "header not allowed: Content-Length");
  }
  // Still one connection per accepted case, so the three refusals opened none.
  EXPECT_EQ(server.connections(), static_cast<int>(seen));
}

TEST(HttpFacility, RefusesBeforeAnyConnection) {
  ScriptedServer server([](const std::string&) { return ok_reply("x"); });
  const std::string port = std::to_string(server.port());
  const Capability capability = loopback(server.port());
  const std::string base = "http://127.0.0.1:" + port;
  // Names are not resolved for the scope check: localhost does not match an entry for 127.0.0.1. A
  // header value with CR, LF or a NUL is refused, since a line break would start a second header.
  // The NUL value needs its explicit length of 3, or the string would end after "a". Reserved
  // names match in any case and are echoed as the page spelled them, while a malformed name is not
  // echoed.
  struct Case {
    nlohmann::json request;
    std::string error;
  } cases[] = {
      {{{"url", "https://127.0.0.1:" + port + "/"}}, "url not allowed on the configured scope: https://127.0.0.1:" + port + "/"},
      {{{"url", "http://localhost:" + port + "/"}}, "url not allowed on the configured scope: http://localhost:" + port + "/"},
      {{{"url", base + "/"}, {"headers", header_list({{"X-A", "1\r\nHost: evil"}})}}, "header not allowed: X-A"},
      {{{"url", base + "/"}, {"headers", header_list({{"X-A", std::string("a\0b", 3)}})}}, "header not allowed: X-A"},
      {{{"url", base + "/"}, {"headers", header_list({{"Bad Name", "1"}})}}, "header not allowed: invalid name"},
      {{{"url", base + "/"}, {"headers", header_list({{"Transfer-Encoding", "chunked"}})}}, "header not allowed: Transfer-Encoding"},
      {{{"url", base + "/"}, {"headers", header_list({{"connection", "close"}})}}, "header not allowed: connection"},
      {{{"url", base + "/"}, {"headers", header_list({{"Host", "evil.example"}})}}, "header not allowed: Host"},
      {{{"url", base + "/"}, {"method", "CONNECT"}}, "method not allowed: CONNECT"},
      {{{"url", base + "/"}, {"body", "not base64!"}}, "Invalid body"},
      {{{"method", "GET"}}, "Missing url"},
  };
  for (const Case& c : cases) {
    auto reply = http_fetch(capability, payload(c.request));
    ASSERT_FALSE(reply.has_value()) << c.request.dump();
    EXPECT_EQ(reply.error().message(), c.error) << c.request.dump();
  }
  // The server would have answered 200, so zero connections shows that each case was turned down
  // before dialing.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpFacility, NeitherFollowsRedirectsNorUsesAProxy) {
  ScriptedServer proxy([](const std::string&) { return ok_reply("via proxy"); });
  ScriptedServer server([](const std::string&) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // libcurl reads the proxy for http URLs from the lower-case name only, and ALL_PROXY as the
  // fallback, so both are set to a proxy that works and would count a connection.
  setenv("http_proxy", proxy_url.c_str(), 1);
  setenv("ALL_PROXY", proxy_url.c_str(), 1);
  auto reply = http_fetch(loopback(server.port()),
                          payload({{"url", "http://127.0.0.1:" + std::to_string(server.port()) + "/start"}}));
  // Cleared before the first ASSERT, which would leave the test and let the settings reach later
  // ones.
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  // The redirect itself is the reply: the page gets the 302, and its target on port 1 is not
  // fetched.
  EXPECT_EQ(base::parse_json(*reply).value()["status"], 302);
  EXPECT_EQ(proxy.connections(), 0);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpFacility, FailuresNameTheirKind) {
  // A body over the cap.
  ScriptedServer big([](const std::string&) { return ok_reply(std::string(4096, 'x')); });
  HttpLimits small;
  // A quarter of the 4096 bytes the server sends.
  small.max_response_bytes = 1024;
  auto too_large = http_fetch(loopback(big.port()),
                              payload({{"url", "http://127.0.0.1:" + std::to_string(big.port()) + "/"}}), small);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message(), "response body too large");

  // A server that never answers.
  ScriptedServer silent([](const std::string&) {
    // Longer than the 200 ms that both fetches below allow, so a time-out comes first in each.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    return std::string();
  });
  auto timed_out = http_fetch(loopback(silent.port()),
                              payload({{"url", "http://127.0.0.1:" + std::to_string(silent.port()) + "/"},
                                       {"timeoutMs", 200}}));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_NE(timed_out.error().message().find("timeout"), std::string::npos) << timed_out.error().message();

  // A page's time-out above the limit is held to the limit, never replaced by
  // the shorter default (the server answers after the limit, before the default).
  HttpLimits capped;
  capped.default_timeout = std::chrono::seconds(60);
  // The page asks for 1,840,000 ms and is held to 200 ms. With the 60 s default, the fetch would
  // still be waiting when the server's handler returns at 700 ms.
  capped.max_timeout = std::chrono::milliseconds(200);
  auto held = http_fetch(loopback(silent.port()),
                         payload({{"url", "http://127.0.0.1:" + std::to_string(silent.port()) + "/"},
                                  {"timeoutMs", 1840000}}),
                         capped);
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().message().find("timeout"), std::string::npos) << held.error().message();

  // Nothing listening.
  std::uint16_t closed_port = 0;
  {
    // The inner block ends this server's life before the fetch, which leaves a port number that
    // was just in use but has no listener now.
    ScriptedServer gone([](const std::string&) { return std::string(); });
    closed_port = gone.port();
  }
  auto refused = http_fetch(loopback(closed_port),
                            payload({{"url", "http://127.0.0.1:" + std::to_string(closed_port) + "/"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("connection"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace vantrel::framework
