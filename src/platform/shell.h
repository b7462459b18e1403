// Handing things to the desktop after vetting them: a link to the default
// browser, a folder to the file manager, a file to be shown selected.
//
// The link check is strict: only plain HTTPS links without port or
// credentials, to a fixed set of named hosts (build settings), pass; IP
// addresses, other schemes, local files and unlisted subdomains never reach
// the launcher. The launching itself goes through launcher(), which returns
// once the launch is handed off.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::platform {

// Every check of open_external_link, in order; the first failure is the
// result. On success returns the link as the URL parser serialised it (what
// is handed to the browser, never the raw text).
Result<std::string> check_external_link(std::string_view link);

// True when `host` (already lower-case) with URL path `path` is on the
// allow-list.
bool is_allowed_link_host(std::string_view host, std::string_view path);

// check_external_link, then opens the serialised link in the default browser.
Result<void> open_external_link(std::string_view link);

// Shows `file` selected in the file manager. "无效路径" for a path holding a
// double quote; otherwise the launcher's error.
Result<void> reveal_in_explorer(const std::filesystem::path& file);

// Opens `folder` in the file manager. "目标目录不可用" unless it is an
// existing directory (links followed); otherwise the launcher's error.
Result<void> open_folder_in_explorer(const std::filesystem::path& folder);

}  // namespace vantrel::platform
