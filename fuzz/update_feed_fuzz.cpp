// Release-feed bodies: building the update reply never crashes or throws; a
// reply's link passes the link check again unchanged and its notes stay
// within 800 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/unicode.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto info = update::update_info_from_feed(body);
  if (!info) return 0;
  const auto& link = (*info)["downloadUrl"];
  if (!link.is_null()) {
    auto again = update::check_update_download_url(link.get<std::string>());
    if (!again || *again != link.get<std::string>()) std::abort();
  }
  if (base::count_code_points((*info)["notes"].get<std::string>()) > update::UPDATE_NOTES_MAX_CHARS) std::abort();
  return 0;
}
