// Strict Base64: an accepted text is the one canonical encoding of its bytes,
// and any bytes encode to a text that is accepted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = vantrel::base::base64_decode_strict(text);
  if (decoded) {
    if (vantrel::base::base64_encode(*decoded) != text) std::abort();
  } else if (decoded.error().message().empty()) {
    std::abort();
  }
  auto encoded = vantrel::base::base64_encode(std::span<const uint8_t>(data, size));
  auto back = vantrel::base::base64_decode_strict(encoded);
  if (!back || back->size() != size || !std::equal(back->begin(), back->end(), data)) std::abort();
  return 0;
}
