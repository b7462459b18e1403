// The snapshot's top-level member finder and its slimming of asset documents
// on arbitrary bytes: neither reads out of bounds; on every text that the
// JSON library reads as an object with no escapes the finder agrees with the
// library about which members exist and what each value is, and the slimmed
// text is that object without the left-out members and with, of its media
// links, the first of each position (none lost).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "library/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static constexpr std::array<std::string_view, 3> keys = {"localImages", "mediaLocalPath", "audioLocalPath"};
  std::array<std::optional<std::string_view>, 3> values;
  const bool ok = vantrel::library::top_level_json_members(text, keys, values);

  std::string slim;
  const bool slimmed = vantrel::library::append_snapshot_asset(text, slim);
  if (!slimmed && slim != text) std::abort();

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

  if (!slimmed) std::abort();
  auto out = vantrel::base::parse_json(slim, 64);
  if (!out || !out->is_object()) std::abort();
  nlohmann::json expected = *parsed;
  for (const char* left_out : {"contentHash", "errorCode", "errorMessage", "status"}) expected.erase(left_out);
  const auto links = expected.find("mediaCandidates");
  if (links != expected.end() && links->is_array()) {
    const auto kept = out->find("mediaCandidates");
    if (kept == out->end() || !kept->is_array()) std::abort();
    if (!links->empty() && (kept->empty() || kept->front() != links->front())) std::abort();
    auto index_of = [](const nlohmann::json& link) {
      return link.is_object() && link.contains("index") ? link["index"] : nlohmann::json();
    };
    for (const auto& link : *links) {
      bool found = false;
      for (const auto& k : *kept) found = found || index_of(k) == index_of(link);
      if (!found) std::abort();
    }
    for (const auto& k : *kept) {
      if (std::find(links->begin(), links->end(), k) == links->end()) std::abort();
    }
    out->erase("mediaCandidates");
    expected.erase("mediaCandidates");
  }
  if (*out != expected) std::abort();
  return 0;
}
