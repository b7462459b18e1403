// Candidate grouping and the rank key: bit 63 is the DASH flag, bits 60-61
// the codec class (0 H.264 or unknown, 1 H.265/HEVC, 2 AV1) and bits 0-59 the
// bitrate (all ones when unknown, so unknown bitrates come last).
#include "cdn/candidates.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string_view>

namespace vantrel::cdn {
namespace {

// Matched as a plain, case-sensitive substring anywhere in the URL, both to collect the DASH
// bitrates and to flag links.
constexpr std::string_view DASH_MARK = "/play/dash/";

// A usable bitrate: a JSON integer above 0.
std::optional<std::uint64_t> usable_bitrate(const nlohmann::json& c) {
  auto it = c.find("bitrate");
  if (it == c.end()) return std::nullopt;
  // is_number_integer is also true for unsigned values, so this test comes first; a value above
  // the int64 maximum would otherwise be read as negative and dropped.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > 0 ? std::optional(v) : std::nullopt;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v > 0 ? std::optional(std::uint64_t(v)) : std::nullopt;
  }
  return std::nullopt;
}

// A recognised codec field decides alone; a missing or other one falls back to the URL, so "vp9"
// with "hevc" in the URL gives 1.
std::uint64_t codec_class(const nlohmann::json& c, std::string_view url) {
  auto it = c.find("codec");
  if (it != c.end() && it->is_string()) {
    const auto& codec = it->get_ref<const std::string&>();
    if (codec == "av1") return 2;
    if (codec == "h264") return 0;
    if (codec == "h265" || codec == "hevc") return 1;
  }
  if (url.find("av1") != std::string_view::npos) return 2;
  if (url.find("h265") != std::string_view::npos) return 1;
  if (url.find("hevc") != std::string_view::npos) return 1;
  return 0;
}

enum class IndexRead { Use, Skip, Invalid };

// Writes out only when it returns Use. The JSON type counts, not the value: 2.0 is a float and
// therefore Invalid, while -3 is merely skipped.
IndexRead read_index(const nlohmann::json& c, std::int64_t& out) {
  auto it = c.find("index");
  if (it == c.end() || it->is_null()) {
    out = 0;
    return IndexRead::Use;
  }
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // Without this test the cast would wrap: the largest uint64 would become -1, which is
    // COVER_GROUP.
    if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return IndexRead::Invalid;
    out = std::int64_t(v);
    return IndexRead::Use;
  }
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return IndexRead::Skip;
    out = v;
    return IndexRead::Use;
  }
  return IndexRead::Invalid;
}

}  // namespace

Result<std::vector<CandidateGroup>> build_candidate_groups(const nlohmann::json& doc, bool cover) {
  const bool image_note = doc.is_object() && doc.contains("contentType") && doc["contentType"].is_string() &&
                          doc["contentType"].get_ref<const std::string&>() == "image_note";
  static const nlohmann::json EMPTY = nlohmann::json::array();
  const nlohmann::json* list = &EMPTY;
  if (doc.is_object()) {
    auto it = doc.find("mediaCandidates");
    if (it != doc.end() && it->is_array()) list = &*it;
  }

  // Bitrates that some DASH link of the work uses, whatever its index: a
  // progressive link with the same bitrate is most likely the same stream.
  std::set<std::uint64_t> dash_bitrates;
  // This pass must finish before ranks are computed, since a progressive link can precede the DASH
  // link that shares its bitrate.
  for (const auto& c : *list) {
    if (!c.is_object()) continue;
    auto url = c.find("url");
    if (url == c.end() || !url->is_string()) continue;
    if (url->get_ref<const std::string&>().find(DASH_MARK) == std::string::npos) continue;
    auto br = c.find("bitrate");
    if (br == c.end()) continue;
    if (br->is_number_unsigned()) dash_bitrates.insert(br->get<std::uint64_t>());
    else if (br->is_number_integer() && br->get<std::int64_t>() >= 0) dash_bitrates.insert(std::uint64_t(br->get<std::int64_t>()));
  }

  std::map<std::int64_t, CandidateGroup> groups;
  if (cover) {
    // Filled before the candidates and never sorted, so coverUrl is the first link tried.
    auto& g = groups[COVER_GROUP];
    g.index = COVER_GROUP;
    if (doc.is_object()) {
      auto it = doc.find("coverUrl");
      if (it != doc.end() && it->is_string()) g.urls.push_back({it->get<std::string>(), 0});
    }
  }

  for (const auto& c : *list) {
    if (!c.is_object()) continue;
    std::int64_t index = 0;
    switch (read_index(c, index)) {
      // Checked before the URL, so one bad index fails the whole call even on a candidate that has
      // no link.
      case IndexRead::Invalid: return fail(INVALID_MEDIA_INDEX);
      case IndexRead::Skip: continue;
      case IndexRead::Use: break;
    }
    if (index != 0 && !image_note) continue;
    auto url_it = c.find("url");
    if (url_it == c.end() || !url_it->is_string()) continue;
    const std::string& url = url_it->get_ref<const std::string&>();

    const auto bitrate = usable_bitrate(c);
    const bool dash = url.find(DASH_MARK) != std::string::npos || (bitrate && dash_bitrates.contains(*bitrate));
    // The three parts use separate bits, so adding them cannot carry; the min keeps a huge bitrate
    // out of the codec bits. H.265 at 800000 gives 2^60 + 800000, after every progressive H.264
    // link and before every DASH link.
    const std::uint64_t rank = (dash ? RANK_DASH_FLAG : 0) + (codec_class(c, url) << 60) +
                               (bitrate ? std::min(*bitrate, RANK_BITRATE_MAX) : RANK_BITRATE_MAX);
    const std::int64_t key = cover ? COVER_GROUP : index;
    auto& g = groups[key];
    g.index = key;
    g.urls.push_back({url, rank});
  }

  std::vector<CandidateGroup> out;
  for (auto& [key, g] : groups) {
    // Only the cover group can be empty, when there is neither a coverUrl nor a usable candidate.
    if (g.urls.empty()) continue;
    if (!cover && !image_note) {
      // Stable, so links of equal rank stay in capture order.
      std::ranges::stable_sort(g.urls, {}, &RankedUrl::rank);
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace vantrel::cdn
