// RFC 3339 parsing: never crashes; an accepted instant inside the range of
// the formatter formats to a text that parses back to the same instant.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vantrel::base::parse_rfc3339(text);
  if (!parsed) return 0;
  if (parsed->nanos < 0 || parsed->nanos > 999'999'999) std::abort();
  // 64-bit nanoseconds reach about 292 years either side of 1970.
  constexpr std::int64_t kLimit = 9'000'000'000;
  if (parsed->seconds < -kLimit || parsed->seconds > kLimit) return 0;
  vantrel::base::SysNanos t{std::chrono::seconds(parsed->seconds) +
                            std::chrono::nanoseconds(parsed->nanos)};
  auto again = vantrel::base::parse_rfc3339(vantrel::base::format_rfc3339(t));
  if (!again || *again != *parsed) std::abort();
  return 0;
}
