// Vetted HTTPS requests to the platforms' media hosts.
//
// check_media_url admits only https links (a plain "//" reference or a
// relative redirect resolved against the current link) whose host is one of
// the media domains or a sub-domain of one, with no port, user or password;
// an IP-literal host never matches. pin_public_media_host resolves the host,
// refuses it unless every address is public, and builds a libcurl request
// that can reach only those addresses: the resolution is fixed with
// CURLOPT_RESOLVE and every socket curl opens is checked again against the
// vetted list, so a second DNS answer or a parser disagreement cannot reach a
// private address. Proxies are off, redirects are followed by hand (each hop
// vetted again, at most MAX_MEDIA_REDIRECTS), and the body is counted while
// it streams to disk.
//
// Tests reach a loopback HTTPS server through FetchConfig's seams, set by
// code only: the resolver, the built-in domain list, the CA file and a
// connect override that carries an already vetted connection to the test
// server (as the internet would carry it to the vetted address; the host
// name stays, so certificate checks and SNI stay real). The shipped program
// uses the defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cdn/address.h"

namespace vantrel::cdn {

inline constexpr int MAX_MEDIA_REDIRECTS = 3;
inline constexpr long MEDIA_REQUEST_TIMEOUT_SECS = 240;
inline constexpr long MEDIA_CONNECT_TIMEOUT_SECS = 12;

// Refusals (they only make the caller move on to the next link).
inline constexpr const char* INVALID_MEDIA_URL = "无效媒体地址";
inline constexpr const char* INVALID_MEDIA_DOMAIN = "无效媒体域名";
inline constexpr const char* INVALID_REDIRECT = "无效跳转";
inline constexpr const char* MISSING_MEDIA_HOST = "缺少媒体域名";
inline constexpr const char* UNAUTHORISED_MEDIA_HOST = "未授权媒体域名";
inline constexpr const char* INVALID_HOST = "无效域名";
inline constexpr const char* NON_PUBLIC_ADDRESS = "拒绝非公网地址";
inline constexpr const char* TOO_MANY_REDIRECTS = "媒体跳转过多";
inline constexpr const char* MISSING_REDIRECT_TARGET = "缺少跳转地址";
inline constexpr const char* INVALID_MEDIA_RESPONSE = "媒体响应无效";
inline constexpr const char* MEDIA_TOO_LARGE = "媒体过大";
inline constexpr const char* INVALID_HEADER_VALUE = "Invalid header value";
// Local faults: the caller reports these instead of blaming the link.
inline constexpr const char* NO_CA_BUNDLE = "缺少系统根证书，无法安全下载媒体";
inline constexpr const char* CACHE_NOT_WRITABLE = "无法写入缓存，请检查空间和权限";

// The sixteen built-in media domains (the Douyin hosts, then the
// Xiaohongshu hosts, of the build settings).
const std::vector<std::string>& media_cdn_domains();

using Resolver = std::function<Result<std::vector<IpAddress>>(const std::string& host)>;

// The system resolver (getaddrinfo, port 443, TCP).
Result<std::vector<IpAddress>> system_resolve(const std::string& host);

struct ConnectOverride {
  IpAddress address;
  std::uint16_t port = 0;
};

struct FetchConfig {
  // Built-in media domains; media_cdn_domains() when empty.
  std::vector<std::string> built_in_domains;
  // Name resolution; system_resolve when empty.
  Resolver resolver;
  // CA bundle; libcurl's default when empty.
  std::optional<std::filesystem::path> ca_file;
  // Tests only: a socket that passed the vetting for one of the host's
  // vetted addresses is connected here instead. The vetting is unchanged.
  std::optional<ConnectOverride> connect_override_for_testing;
  // Tests only: CURLOPT_CONNECT_TO entries ("host:port:connect-host:port"),
  // a connection that goes somewhere else than the vetted addresses, as a
  // second DNS answer would send it; only the socket check stands in its way.
  std::vector<std::string> connect_to_for_testing;
  // Tests only: told of every address a socket is opened for.
  std::function<void(const IpAddress&)> on_connect_for_testing;
};

// The configuration of the shipped program.
const FetchConfig& default_fetch_config();

// A link that passed check_media_url: its serialisation and host.
struct MediaUrl {
  std::string href;
  std::string host;
};

// Checks `url` (against `base` when given, for a redirect) and returns the
// parsed link.
Result<MediaUrl> check_media_url(std::string_view url, const MediaUrl* base,
                                 std::span<const std::string> media_hosts,
                                 const FetchConfig& config = default_fetch_config());

// A GET request on a libcurl handle that can reach only the vetted addresses
// of its host.
class PinnedRequest {
 public:
  struct Impl;
  explicit PinnedRequest(std::unique_ptr<Impl> impl);
  PinnedRequest(PinnedRequest&&) noexcept;
  PinnedRequest& operator=(PinnedRequest&&) noexcept;
  ~PinnedRequest();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

Result<PinnedRequest> pin_public_media_host(const MediaUrl& url, const FetchConfig& config = default_fetch_config());

// Fetches `url` into `file` (created or truncated), following at most
// MAX_MEDIA_REDIRECTS vetted redirects. With `range`, asks for the first
// `limit` bytes and accepts 206; without, 206 is refused. A declared length
// above `limit` fails with INVALID_MEDIA_RESPONSE, a body past it with
// MEDIA_TOO_LARGE.
Result<void> download_media_body(std::string_view url, const std::filesystem::path& file, std::uint64_t limit,
                                 bool range, std::span<const std::string> media_hosts,
                                 const FetchConfig& config = default_fetch_config());

// A file-system failure while writing into the cache: CACHE_NOT_WRITABLE
// (with the system's text as cause) for permission and space errors, the
// system's text otherwise.
AppError cache_write_error(std::string_view what, int err);

}  // namespace vantrel::cdn
