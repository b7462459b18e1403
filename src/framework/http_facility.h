// The page's way to the cloud: the layer command "http_fetch", run by
// libcurl. A request is sent only when its URL's parsed scheme, host and
// port match an entry of the capability's allow-list; anything else fails
// before any network use with "url not allowed on the configured scope: "
// followed by the URL. Proxies are off and redirects are not followed.
//
// Payload (JSON): {"method": "GET", "url": "...", "headers": [[name, value], ...],
//                  "body": <Base64 text or null>, "timeoutMs": <optional>}
// Reply (JSON):   {"status": 200, "url": "...", "headers": [[name, value], ...],
//                  "body": <Base64 text>}
// Failures are one text; time-outs contain "timeout", failures to connect
// contain "connection".
//
// The request carries exactly the page's headers plus what HTTP needs (Host,
// and Content-Length for a body); a page's own Content-Length passes only
// when it equals the body's length.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/app_context.h"

namespace vantrel::framework {

inline constexpr std::string_view HTTP_FETCH_COMMAND = "http_fetch";
inline constexpr std::string_view SCOPE_REFUSAL = "url not allowed on the configured scope: ";

struct HttpLimits {
  std::size_t max_response_bytes = 64u * 1024 * 1024;
  std::chrono::milliseconds default_timeout{std::chrono::minutes(2)};
  // A page's own time-out is held to this; an upload of large audio on a slow
  // line is given up to half an hour.
  std::chrono::milliseconds max_timeout{std::chrono::hours(1)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
};

// Checks `url` against the allow-list; the matched entry or the refusal.
Result<HttpScopeEntry> match_http_scope(const std::vector<HttpScopeEntry>& allow, std::string_view url);

// Runs one http_fetch call; the reply JSON text or the one error text.
Result<std::string> http_fetch(const Capability& capability, std::string_view payload,
                               const HttpLimits& limits = {});

}  // namespace vantrel::framework
