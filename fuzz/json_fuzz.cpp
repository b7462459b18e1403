// Depth-limited JSON parse: never crashes, never throws, and whatever it
// accepts serialises and parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vantrel::base::parse_json(text, 64);
  if (!parsed) return 0;
  if (vantrel::base::json_depth(*parsed) > 64) std::abort();
  auto dumped = vantrel::base::dump_json(*parsed);
  if (!dumped) std::abort();
  auto again = vantrel::base::parse_json(*dumped, 64);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
