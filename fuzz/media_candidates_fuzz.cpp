// Candidate grouping and ranking on an arbitrary asset document: groups come
// out in ascending index order, a video's links by ascending rank, and
// nothing throws.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "cdn/candidates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool cover = (data[0] & 1) != 0;
  auto doc = vantrel::base::parse_json(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 64);
  if (!doc) return 0;
  auto groups = vantrel::cdn::build_candidate_groups(*doc, cover);
  if (!groups) return 0;
  const bool image_note = doc->is_object() && doc->value("contentType", nlohmann::json()) == "image_note";
  for (std::size_t i = 0; i < groups->size(); ++i) {
    const auto& g = (*groups)[i];
    if (g.urls.empty()) std::abort();
    if (i > 0 && (*groups)[i - 1].index >= g.index) std::abort();
    if (cover && g.index != vantrel::cdn::COVER_GROUP) std::abort();
    if (!cover && !image_note) {
      if (g.index != 0) std::abort();
      for (std::size_t j = 1; j < g.urls.size(); ++j) {
        if (g.urls[j - 1].rank > g.urls[j].rank) std::abort();
      }
    }
  }
  return 0;
}
