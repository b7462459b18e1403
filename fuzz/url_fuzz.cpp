// URL parsing: never crashes; a parsed http(s)-style URL serialises to a
// text that parses back to the same text, alone and as a reference against a
// base; form decoding and encoding round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.h"

namespace {

void check_stable(const vantrel::base::Url& url) {
  if (url.kind != vantrel::base::UrlKind::special) return;
  std::string href = url.href();
  auto again = vantrel::base::parse_url(href);
  if (!again || again->href() != href || again->origin() != url.origin()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = vantrel::base::parse_url(text)) check_stable(*url);
  static const auto base = vantrel::base::parse_url("https://user:pw@a.example:8443/b/c?q#f");
  if (auto url = vantrel::base::parse_url(text, &*base)) check_stable(*url);

  auto pairs = vantrel::base::form_urldecode(text);
  auto encoded = vantrel::base::form_urlencode(pairs);
  if (vantrel::base::form_urldecode(encoded) != pairs) std::abort();
  return 0;
}
