// check_media_url: the textual pre-checks come first, on the raw text, so
// that nothing a lenient parser would quietly repair (white space, back
// slashes, credentials, ports, a scheme in another letter case) ever gets as
// far as parsing; the parsed host is then matched against the domain lists.
#include <algorithm>

#include "base/unicode.h"
#include "base/url.h"
#include "cdn/fetch.h"

namespace vantrel::cdn {
namespace {

bool has_forbidden_character(std::string_view text) {
  if (!base::is_valid_utf8(text)) return true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = base::next_code_point(text, pos);
    if (!cp) return true;
    if (*cp == U'\\' || base::is_control(*cp) || base::is_white_space(*cp)) return true;
  }
  return false;
}

std::string_view up_to_path(std::string_view text) {
  return text.substr(0, std::min(text.find_first_of("/?#"), text.size()));
}

bool host_in(std::string_view host, std::span<const std::string> domains) {
  return std::ranges::any_of(domains, [&](const std::string& d) {
    if (d.empty()) return false;
    if (host == d) return true;
    return host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
  });
}

}  // namespace

Result<MediaUrl> check_media_url(std::string_view text, const MediaUrl* base_url,
                                 std::span<const std::string> media_hosts, const FetchConfig& config) {
  if (text.empty() || has_forbidden_character(text)) return fail(INVALID_MEDIA_URL);

  std::string_view prefix;
  if (text.starts_with("https://")) prefix = "https://";
  else if (text.starts_with("//")) prefix = "//";
  if (!prefix.empty()) {
    const auto authority = up_to_path(text.substr(prefix.size()));
    if (authority.empty() || authority.find_first_of("@:") != std::string_view::npos) {
      return fail(INVALID_MEDIA_DOMAIN);
    }
  } else {
    if (base_url == nullptr) return fail(INVALID_REDIRECT);
    if (up_to_path(text).find(':') != std::string_view::npos) return fail(INVALID_REDIRECT);
  }

  Result<base::Url> parsed = base_url ? base::parse_url(text, std::string_view(base_url->href)) : base::parse_url(text);
  if (!parsed) return fail(parsed.error());
  const base::Url& url = *parsed;
  if (!url.has_host()) return fail(MISSING_MEDIA_HOST);
  if (url.kind != base::UrlKind::special || url.scheme != "https" || url.port || url.has_credentials()) {
    return fail(UNAUTHORISED_MEDIA_HOST);
  }
  // An address is never a media domain, whatever suffix its text has.
  if (url.is_ip_host() || url.host_kind != base::HostKind::domain) return fail(UNAUTHORISED_MEDIA_HOST);

  const auto& built_in = config.built_in_domains.empty() ? media_cdn_domains() : config.built_in_domains;
  if (!host_in(url.host, built_in) && !host_in(url.host, media_hosts)) return fail(UNAUTHORISED_MEDIA_HOST);
  return MediaUrl{url.href(), url.host};
}

}  // namespace vantrel::cdn
