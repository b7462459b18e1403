// The HTTP facility (see http_facility.h). The URL is parsed once, by
// libcurl's own parser, and the same parsed handle is what libcurl connects
// to, so the check and the request cannot disagree about scheme, host or port.
#include "framework/http_facility.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/json.h"

namespace vantrel::framework {

namespace {

// Performs one HTTP request described by a JSON payload and returns the response as JSON text, or
// an error text. The URL is checked against the allow-list first, then method, headers and body,
// and nothing is sent before these checks have passed. libcurl then fills one Transfer through two
// callbacks, and its contents become the reply. Calls share no state here apart from the one-time
// libcurl set-up. The deleters tie each libcurl object to a scope, so an early return frees what
// was acquired.
struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlEasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using UrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Copies one URL part out of the handle and frees libcurl's own string. A part that is absent and
// a part that cannot be read both come back empty, so callers can use the result as a presence
// test.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Parses and checks; the parsed handle is kept for the request itself.
Result<std::pair<UrlPtr, HttpScopeEntry>> parse_and_match(const std::vector<HttpScopeEntry>& allow,
                                                          std::string_view url) {
  auto refused = [&] { return fail(std::string(SCOPE_REFUSAL) + std::string(url)); };
  // libcurl takes a C string and would stop at an embedded NUL, judging only the front of the text
  // the page sent.
  if (url.find('\0') != std::string_view::npos) return refused();
  UrlPtr parsed(curl_url());
  if (!parsed) return fail("out of memory");
  const std::string text(url);
  // The flag lets schemes unknown to libcurl parse; they are then refused because no allow-list
  // entry matches or no port can be found.
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return refused();
  }
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  auto port_text = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // Credentials in the URL never match an entry (the entries have none).
  if (!scheme || !host || !port_text || url_part(parsed.get(), CURLUPART_USER) ||
      url_part(parsed.get(), CURLUPART_PASSWORD)) {
    return refused();
  }
  const std::string scheme_lower = lower_ascii(*scheme);
  const std::string host_lower = lower_ascii(*host);
  unsigned long port = 0;
  try {
    port = std::stoul(*port_text);
  } catch (...) {
    return refused();
  }
  for (const HttpScopeEntry& entry : allow) {
    // All three parts must be equal. There is no wildcard or subdomain matching: an entry for
    // "b.example" does not admit "a.b.example". Entries are compared as stored, so their scheme
    // and host must already be lower case.
    if (entry.scheme == scheme_lower && entry.host == host_lower && entry.port == port) {
      return std::pair<UrlPtr, HttpScopeEntry>(std::move(parsed), entry);
    }
  }
  return refused();
}

// Accepts the characters HTTP allows in a header name. This keeps out the colon, spaces and line
// breaks, which would change the meaning of the "Name: value" line built from it later.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Names that describe the connection rather than the request, and the one
// libcurl must compute itself (Content-Length is checked on its own).
bool is_forbidden_header(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade",  "host"};
  // The table is compared with a lower-cased name, so new entries must be written in lower case.
  const std::string lower = lower_ascii(name);
  return std::find(kNames.begin(), kNames.end(), lower) != kNames.end();
}

// What the two callbacks collect during one request. The limit must be set before the request
// starts, since its initial 0 rejects the first body byte.
struct Transfer {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t header_bytes = 0;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The whole chunk is refused once it would pass the limit; a body of exactly the limit is
  // accepted. Returning less than n makes libcurl abort with a general write error, and too_large
  // lets http_fetch report the real cause.
  if (transfer->body.size() + n > transfer->limit) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, n);
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  transfer->header_bytes += n;
  // The total runs over all header lines of the transfer, including those of interim responses,
  // because a new status line clears the list but not this counter. Returning 0 aborts the
  // transfer.
  if (transfer->header_bytes > 256 * 1024) return 0;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx): only the last one's headers count.
    transfer->headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here.
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // For example "ETag:  abc \r\n" is stored as "etag" and "abc". Repeated names stay separate
  // entries in the order received.
  transfer->headers.emplace_back(lower_ascii(line.substr(0, colon)), std::string(value));
  return n;
}

void init_curl_once() {
  // curl_global_init must finish before another thread uses libcurl; call_once makes concurrent
  // first callers wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Runs the same check as http_fetch without sending anything; the parsed handle is freed on
// return.
Result<HttpScopeEntry> match_http_scope(const std::vector<HttpScopeEntry>& allow, std::string_view url) {
  auto matched = parse_and_match(allow, url);
  if (!matched) return fail(matched.error());
  return matched->second;
}

Result<std::string> http_fetch(const Capability& capability, std::string_view payload, const HttpLimits& limits) {
  auto parsed = base::parse_json(payload, 8);
  if (!parsed || !parsed->is_object()) return fail("Invalid request");
  const nlohmann::json& request = *parsed;
  const auto url_it = request.find("url");
  if (url_it == request.end() || !url_it->is_string()) return fail("Missing url");
  const std::string url = url_it->get<std::string>();

  // matched owns the URL handle given to libcurl below, and entry refers into it, so it must stay
  // alive and unmoved until the request has finished.
  auto matched = parse_and_match(capability.http_allow, url);
  if (!matched) return fail(matched.error());
  const HttpScopeEntry& entry = matched->second;

  std::string method = "GET";
  if (auto it = request.find("method"); it != request.end() && it->is_string()) method = it->get<std::string>();
  // Methods are matched in upper case, so "patch" is accepted as "PATCH". A method that is absent
  // or not a string leaves GET.
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 7> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) return fail("method not allowed: " + method);

  std::unique_ptr<curl_slist, CurlListFree> header_list;
  auto append_header = [&](const std::string& line) {
    // The append returns the head of the list, usually the pointer already held. Ownership is
    // released before the reset, because resetting to the same pointer would free the list still
    // in use. On failure the old list stays owned and intact.
    curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
    if (grown == nullptr) return false;
    header_list.release();
    header_list.reset(grown);
    return true;
  };
  std::vector<std::string> given;  // lower-cased names the page set
  std::optional<std::string> content_length;
  if (auto it = request.find("headers"); it != request.end() && !it->is_null()) {
    if (!it->is_array()) return fail("Invalid headers");
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
        return fail("Invalid headers");
      }
      const std::string name = pair[0].get<std::string>();
      const std::string value = pair[1].get<std::string>();
      if (!is_token(name)) return fail("header not allowed: invalid name");
      // The explicit length 3 keeps the NUL in the searched set. A CR or LF in a value would start
      // another header line, and a NUL would cut the line short.
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return fail("header not allowed: " + name);
      }
      if (base::iequals_ascii(name, "content-length")) {
        // Let through only what libcurl would send anyway: a signed upload
        // link names it among the headers the request must carry.
        content_length = value;
        continue;
      }
      if (is_forbidden_header(name)) return fail("header not allowed: " + name);
      given.push_back(lower_ascii(name));
      // "Name;" is libcurl's spelling of a header sent with an empty value.
      if (!append_header(value.empty() ? name + ";" : name + ": " + value)) return fail("out of memory");
    }
  }

  std::string body;
  bool has_body = false;
  if (auto it = request.find("body"); it != request.end() && !it->is_null()) {
    if (!it->is_string()) return fail("Invalid body");
    auto decoded = base::base64_decode_strict(it->get<std::string>());
    if (!decoded) return fail("Invalid body");
    body.assign(decoded->begin(), decoded->end());
    has_body = true;
  }

  if (content_length) {
    // Checked only now because the decoded body must be known. The comparison is textual: for a
    // 5-byte body "5" passes and "05" fails. The header itself is not added to the list; libcurl
    // writes it from the body size.
    if (*content_length != std::to_string(body.size())) return fail("header not allowed: Content-Length");
    has_body = true;  // "Content-Length: 0" without a body is still sent
  }
  // The request carries the page's headers and what HTTP itself needs (Host,
  // the body's length), nothing of libcurl's own: a signed upload link may
  // cover the header set, and a form Content-Type or an Expect would break
  // it. "Name:" removes a header libcurl would add.
  for (std::string_view own : {"accept", "content-type", "expect"}) {
    if (std::find(given.begin(), given.end(), own) != given.end()) continue;
    if (!append_header(std::string(own) + ":")) return fail("out of memory");
  }

  auto timeout = limits.default_timeout;
  if (auto it = request.find("timeoutMs"); it != request.end() && it->is_number_unsigned()) {
    const auto ms = it->get<std::uint64_t>();
    // Above the limit the limit holds (not the default: a page asking for
    // more time than usual must not get less).
    const auto max = static_cast<std::uint64_t>(limits.max_timeout.count());
    // With a maximum of 60000, a request for 90000 gets 60000 and one for 5000 gets 5000, while 0
    // keeps the default. Comparing before converting keeps huge values from overflowing the
    // duration.
    if (ms > 0) timeout = ms >= max ? limits.max_timeout : std::chrono::milliseconds(ms);
  }

  init_curl_once();
  std::unique_ptr<CURL, CurlEasyFree> easy(curl_easy_init());
  if (!easy) return fail("out of memory");
  Transfer transfer;
  transfer.limit = limits.max_response_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  // The handle that passed the check is used directly, so the URL text is not parsed a second
  // time.
  curl_easy_setopt(h, CURLOPT_CURLU, matched->first.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, entry.scheme.c_str());
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, entry.scheme.c_str());
  // A redirect is returned to the page as an ordinary reply. Following it here would reach an
  // address that has not been matched against the allow-list.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string also overrides the proxy environment variables, so the connection goes
  // straight to the matched host.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  // Stops early when the server announces a size above the limit; on_body covers responses whose
  // size is not known beforehand.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_response_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || has_body) {
    // Sets only the method word. A GET needs it when a body follows, since setting POSTFIELDS
    // would otherwise turn the request into a POST.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps this pointer without copying the data, so body must not change or go away
    // before the transfer ends. The size is set explicitly because the bytes may contain NULs.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    // Tested before the switch, since a body refused by on_body arrives as a write error and would
    // end up in the default case.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) return fail("response body too large");
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT:
        return fail("request timeout: " + detail);
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        return fail("connection failed: " + detail);
      default:
        return fail("request failed: " + detail);
    }
  }
  // An HTTP error status such as 404 is not a failure here: it reaches the page as a normal reply
  // with its headers and body.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  nlohmann::json reply = nlohmann::json::object();
  reply["status"] = status;
  reply["url"] = url;
  nlohmann::json headers = nlohmann::json::array();
  // Each header becomes a two-element array, the same shape the request uses, which preserves
  // order and duplicates.
  for (auto& [name, value] : transfer.headers) headers.push_back({name, value});
  reply["headers"] = std::move(headers);
  // Base64 carries arbitrary response bytes through JSON text unchanged.
  reply["body"] = base::base64_encode(std::string_view(transfer.body));
  try {
    // Header values come from the network and may hold invalid UTF-8.
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(std::string("request failed: ") + e.what());
  }
}

}  // namespace vantrel::framework
