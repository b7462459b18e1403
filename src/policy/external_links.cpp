// The link allow-list and the checks in front of the desktop launcher. The raw-text checks run
// before the URL parser so that nothing the parser would quietly repair (tabs
// and new lines removed, backslashes read as slashes, a port or credentials
// hidden behind an odd spelling) can change which host is opened; the parsed
// URL is then checked again and only its serialisation is launched.
#include "policy/external_links.h"

#include "base/ascii.h"

#include <array>

#include "base/unicode.h"
#include "base/url.h"
#include "build_config.h"
#include "platform/launcher.h"

namespace vantrel::policy {

namespace {

constexpr std::size_t MAX_LINK_BYTES = 4096;
constexpr const char* INVALID_LINK = "无效外部链接";
constexpr const char* HTTPS_ONLY = "仅允许标准 HTTPS 链接";
constexpr const char* NO_PORT_OR_CREDENTIALS = "仅允许无端口和凭据的 HTTPS 链接";
constexpr const char* INVALID_HOST = "无效链接域名";
constexpr const char* IP_OR_UNOFFICIAL = "禁止打开非官方或 IP 链接";
constexpr const char* UNAUTHORISED_HOST = "未授权的外部域名";

bool is_forbidden_link_char(char32_t cp) {
  if (base::is_white_space(cp) || base::is_control(cp)) return true;
  switch (cp) {
    case U'"':
    case U'\'':
    case U'<':
    case U'>':
    case U'\\':
    case U'`':
      return true;
    default:
      return false;
  }
}

// True when `list` (comma-separated) holds `item` exactly.
bool list_contains(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    if (entry == item) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// True when `host` is `domain` or a subdomain of it.
bool is_domain_or_subdomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool any_domain_matches(std::string_view list, std::string_view host) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (is_domain_or_subdomain(host, list.substr(0, comma))) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Dotted decimal as the URL parser writes an IPv4 host.
bool reads_as_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    auto dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// An IPv6 address written without brackets (the parser never does, but a
// colon in a host can only mean that).
bool reads_as_ipv6(std::string_view host) { return host.find(':') != std::string_view::npos; }

}  // namespace

bool is_allowed_link_host(std::string_view host, std::string_view path) {
  for (std::string_view exact : {std::string_view(build::LINK_HOSTS_DOUYIN),
                                 std::string_view(build::LINK_HOSTS_XIAOHONGSHU),
                                 std::string_view(build::LINK_HOSTS_CHANNELS), std::string_view(build::LINK_HOSTS_MAKER)}) {
    if (list_contains(exact, host)) return true;
  }
  if (any_domain_matches(build::LINK_DOMAINS_FEISHU, host)) return true;
  // The code-hosting site only for the program's own release repository.
  return host == build::RELEASE_REPO_HOST && path.starts_with(build::RELEASE_REPO_PATH);
}

Result<std::string> check_external_link(std::string_view link) {
  if (link.empty() || link.size() > MAX_LINK_BYTES) return fail(INVALID_LINK);
  std::size_t pos = 0;
  while (pos < link.size()) {
    auto cp = base::next_code_point(link, pos);
    if (!cp || is_forbidden_link_char(*cp)) return fail(INVALID_LINK);
  }
  constexpr std::string_view prefix = "https://";
  if (!link.starts_with(prefix)) return fail(HTTPS_ONLY);
  std::string_view rest = link.substr(prefix.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of("@:") != std::string_view::npos) {
    return fail(NO_PORT_OR_CREDENTIALS);
  }

  auto url = base::parse_url(link);
  if (!url) return fail(url.error());
  if (url->scheme != "https" || url->port.has_value() || !url->username.empty() || url->password.has_value()) {
    return fail(HTTPS_ONLY);
  }
  if (!url->has_host()) return fail(INVALID_HOST);
  const std::string& host = url->host;
  if (host.front() == '[' || host.front() == '.' || host.find("..") != std::string::npos || url->is_ip_host() ||
      reads_as_ipv4(host) || reads_as_ipv6(host)) {
    return fail(IP_OR_UNOFFICIAL);
  }
  if (!is_allowed_link_host(base::ascii_lower(host), url->path)) return fail(UNAUTHORISED_HOST);
  return url->href();
}

Result<void> open_external_link(std::string_view link) {
  auto checked = check_external_link(link);
  if (!checked) return fail(checked.error());
  return platform::launcher().open_uri(*checked);
}

}  // namespace vantrel::policy
