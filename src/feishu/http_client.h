// The small HTTPS client of the Feishu open-platform channel and the update
// feed: one libcurl exchange per call, nothing shared between calls.
//
// Every request goes direct (proxies off whatever the environment holds),
// follows no redirect, verifies the server against the system's CA bundle,
// speaks HTTPS only (a test build also admits plain http to 127.0.0.1, for
// the loopback stand-ins), and sends exactly the headers given: libcurl's own
// "Expect" and "Accept-Encoding" are never added. The body is read as it
// streams and abandoned as soon as it passes its limit; that abort is told
// apart from the client's own failures. Nothing is logged: request bodies
// carry secrets.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantrel::feishu {

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST" or "PUT"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{20};
  std::size_t body_limit = 0;
  // When false, an answer outside 200-299 is reported without its body
  // being read.
  bool read_error_body = true;
};

// How requests reach their server: the shipped program uses the defaults;
// tests set these by code to reach a loopback HTTPS server.
struct HttpTransport {
  // CA bundle; the system's when empty.
  std::optional<std::filesystem::path> ca_file;
  // libcurl CURLOPT_RESOLVE entries ("host:port:address").
  std::vector<std::string> resolve;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  bool body_too_large = false;  // stopped past body_limit
  bool body_skipped = false;    // not read (read_error_body false)
};

// One exchange. Fails with the client's own text (connection, TLS, time-out,
// refused address); a status of any value is a response.
Result<HttpResponse> http_exchange(const HttpRequest& request, const HttpTransport& transport = {});

// Whether `url` may be requested: https, or in a test build http to
// 127.0.0.1 with a port.
bool url_scheme_allowed(const std::string& url);

// A test build's loopback stand-in from the environment variable `variable`
// when it is http://127.0.0.1:<port> followed by nothing (`path_allowed`
// false) or by a path; nothing otherwise and always in a release build.
std::optional<std::string> loopback_override(const char* variable, bool path_allowed);

}  // namespace vantrel::feishu
