// check_media_url on a link and a redirect target (the input's first line
// and the rest): whatever it accepts is an https link without port or
// credentials on a listed media domain, and accepting it again gives the
// same link.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cdn/fetch.h"

namespace {

bool on_list(const std::string& host, const std::vector<std::string>& list) {
  for (const auto& d : list) {
    if (host == d || (host.size() > d.size() && host.ends_with("." + d))) return true;
  }
  return false;
}

void check(const vantrel::cdn::MediaUrl& url, const std::vector<std::string>& hosts,
           const vantrel::cdn::FetchConfig& config) {
  if (!url.href.starts_with("https://" + url.host + "/")) std::abort();
  if (!on_list(url.host, config.built_in_domains) && !on_list(url.host, hosts)) std::abort();
  auto again = vantrel::cdn::check_media_url(url.href, nullptr, hosts, config);
  if (!again || again->href != url.href) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vantrel::cdn::FetchConfig config = [] {
    vantrel::cdn::FetchConfig c;
    c.built_in_domains = {"douyinvod.com", "b.example"};
    return c;
  }();
  static const std::vector<std::string> hosts = {"xhscdn.com", "1"};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view first = input.substr(0, nl);
  auto url = vantrel::cdn::check_media_url(first, nullptr, hosts, config);
  if (!url) return 0;
  check(*url, hosts, config);
  if (nl != std::string_view::npos) {
    auto next = vantrel::cdn::check_media_url(input.substr(nl + 1), &*url, hosts, config);
    if (next) check(*next, hosts, config);
  }
  return 0;
}
