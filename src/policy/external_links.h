// Which links the program opens in the default browser: product policy, kept
// apart from the operating-system services that do the opening.
//
// The check is strict: only plain HTTPS links without port or credentials, to
// a fixed set of named hosts (build settings), pass; IP addresses, other
// schemes, local files and unlisted subdomains never reach the launcher.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::policy {

// Every check of open_external_link, in order; the first failure is the
// result. On success returns the link as the URL parser serialised it (what
// is handed to the browser, never the raw text).
Result<std::string> check_external_link(std::string_view link);

// True when `host` (already lower-case) with URL path `path` is on the
// allow-list.
bool is_allowed_link_host(std::string_view host, std::string_view path);

// check_external_link, then opens the serialised link in the default browser.
Result<void> open_external_link(std::string_view link);

}  // namespace vantrel::policy
