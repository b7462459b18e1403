// The snapshot's top-level member finder on arbitrary bytes: never reads out
// of bounds, and on every text that the JSON library reads as an object with
// no escapes it agrees with the library about which members exist and what
// each value is.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "library/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static constexpr std::array<std::string_view, 3> keys = {"localImages", "mediaLocalPath", "audioLocalPath"};
  std::array<std::optional<std::string_view>, 3> values;
  const bool ok = vantrel::library::top_level_json_members(text, keys, values);

  auto parsed = vantrel::base::parse_json(text, 64);
  if (!parsed || !parsed->is_object()) return 0;
  // Where both read the text they must agree (for repeated keys both keep the
  // last). Texts with a backslash are only checked for safety: the library
  // decodes escaped spellings of a key, which the finder compares as written.
  // nlohmann stops reading at a NUL byte, so it accepts an object followed by
  // a NUL and anything at all, which the finder rightly refuses.
  if (text.find('\0') != std::string_view::npos) return 0;
  if (!ok) std::abort();
  if (text.find('\\') != std::string_view::npos) return 0;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto it = parsed->find(std::string(keys[k]));
    if (it == parsed->end()) continue;
    if (!values[k]) std::abort();
    auto value = vantrel::base::parse_json(*values[k], 64);
    if (!value || *value != *it) std::abort();
  }
  return 0;
}
