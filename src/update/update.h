// The update check: the latest release of the program's release repository,
// read from GitHub's REST feed, compared with the running version, and its
// download link vetted before the page may show or open it.
//
// Nothing is cached and nothing runs on its own: every check fetches the feed
// over a client made for that one request. The feed address is a build
// setting; a test build may point it at a loopback stand-in through
// VANTREL_TEST_RELEASE_FEED_URL (http://127.0.0.1:<port>/... only).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "feishu/http_client.h"

namespace vantrel::update {

inline constexpr std::size_t UPDATE_FEED_LIMIT = 65536;
inline constexpr std::size_t UPDATE_NOTES_MAX_CHARS = 800;

inline constexpr const char* UPDATE_FEED_TOO_LARGE = "更新清单过大";
inline constexpr const char* UPDATE_NO_VERSION = "更新清单缺少版本号";
inline constexpr const char* DOWNLOAD_NO_HOST = "无效下载域名";
inline constexpr const char* DOWNLOAD_NOT_HTTPS = "下载链接必须为标准 HTTPS";
inline constexpr const char* DOWNLOAD_UNAUTHORISED = "未授权的更新下载域名";

// The running version.
std::string current_version();
// The feed address: the build setting, or a test build's loopback stand-in.
std::string update_feed_url();

// One GET of the feed: its body (at most UPDATE_FEED_LIMIT bytes) on a
// status of 200-299; "检查更新失败（状态 N）" otherwise, without reading the
// body; UPDATE_FEED_TOO_LARGE past the limit; the client's text on failure.
Result<std::string> fetch_update_feed(std::string_view url, std::string_view version,
                                      const feishu::HttpTransport& transport = {});

// The normalised link when it is plain HTTPS to the maker's own domain, its
// control-plane host, or the release repository's pages on GitHub.
Result<std::string> check_update_download_url(std::string_view link);

// The reply of checkUpdate built from a feed body.
Result<nlohmann::json> update_info_from_feed(std::string_view body);

// The reply of checkUpdate: {currentVersion, downloadUrl, hasUpdate,
// latestVersion, notes}.
Result<nlohmann::json> check_update(std::string_view url, const feishu::HttpTransport& transport = {});
inline Result<nlohmann::json> check_update() { return check_update(update_feed_url()); }

}  // namespace vantrel::update
