// The checks in front of the browser: never crash on any text, and whatever
// passes is a plain HTTPS link to an allowed host, without port or
// credentials, that passes the checks again unchanged (when it still fits the
// 4096-byte limit on a link: the serialised form percent-encodes characters
// such as braces, so it can be up to three times the length of the text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"
#include "policy/external_links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto checked = vantrel::policy::check_external_link(text);
  if (!checked) return 0;
  auto url = vantrel::base::parse_url(*checked);
  if (!url || url->scheme != "https" || url->port || url->has_credentials() || url->is_ip_host()) std::abort();
  if (!vantrel::policy::is_allowed_link_host(url->host, url->path)) std::abort();
  if (checked->size() > 4096) return 0;
  auto again = vantrel::policy::check_external_link(*checked);
  if (!again || *again != *checked) std::abort();
  return 0;
}
