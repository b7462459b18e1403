// A strict URL parser for the web addresses the program handles: the WHATWG
// URL Standard's algorithm for the special schemes http, https, ws, wss and
// ftp, checked against a browser-grade implementation in the tests.
//
// What it does not do, on purpose:
//  - International domain names: a host that is not ASCII after percent
//    decoding, or that has a label beginning with "xn--", is refused
//    ("international domain names are not supported"). Every host list the
//    program checks against is ASCII, so such a host could never pass.
//  - Other schemes (file, mailto, data, custom ones) are recognised, and their
//    host, if any, is found so callers can word their refusal, but nothing
//    else about them is normalised: `kind` is UrlKind::other and `href()` is
//    the input as written. They are never to be fetched or opened.
//  - Input that is not valid UTF-8 is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

enum class UrlKind { special, other };
enum class HostKind { none, domain, ipv4, ipv6, opaque };

struct Url {
  UrlKind kind = UrlKind::special;
  std::string scheme;                   // lower case, without ":"
  std::string username;                 // percent-encoded as serialised
  std::optional<std::string> password;  // null when none (an empty one is none)
  HostKind host_kind = HostKind::none;
  std::string host;                     // serialised: "example.com", "1.2.3.4", "[::1]"
  std::optional<std::uint16_t> port;    // null when absent or the scheme's default
  std::string path;                     // serialised, "/" at least for special URLs
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  std::string other_href;               // the whole text, for UrlKind::other only

  bool is_http() const { return kind == UrlKind::special && (scheme == "http" || scheme == "https"); }
  // A non-empty host (a file URL's empty host counts as none).
  bool has_host() const { return host_kind != HostKind::none && !host.empty(); }
  bool is_ip_host() const { return host_kind == HostKind::ipv4 || host_kind == HostKind::ipv6; }
  bool has_credentials() const { return !username.empty() || password.has_value(); }

  // host plus ":port" when there is a port (what a browser calls `host`).
  std::string host_and_port() const;
  // "scheme://host[:port]" for special URLs, "null" otherwise.
  std::string origin() const;
  // The whole URL serialised.
  std::string href() const;
};

// The default port of a special scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL, or a relative reference against `base` (a special
// URL; relative references against other URLs are refused). Leading and
// trailing C0 controls and spaces are dropped and tabs and newlines removed,
// as browsers do. Errors are short English texts.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);
Result<Url> parse_url(std::string_view input, std::string_view base);

// Decodes %XX escapes (bytes); a "%" not followed by two hex digits stays.
std::string percent_decode(std::string_view text);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: "&"-separated pairs, "+" is a blank,
// escapes decoded, invalid UTF-8 replaced by U+FFFD.
FormPairs form_urldecode(std::string_view text);
// The serialiser: bytes other than ASCII letters, digits and "*-._" are
// escaped, blanks become "+".
std::string form_urlencode_component(std::string_view text);
std::string form_urlencode(const FormPairs& pairs);

// Appends name=value, form-encoded, to the URL's query (creating it).
void append_query_pair(Url& url, std::string_view name, std::string_view value);

}  // namespace vantrel::base
