// Which links of an asset to try, in which order.
//
// An asset document lists its media links in `mediaCandidates`; a work may
// offer the same video several times (progressive or DASH, H.264, H.265 or
// AV1, several bitrates). Links are grouped by their picture index (every
// video or audio link is index 0; an image note has one group per picture).
// Within a video's group the rank key puts progressive before DASH,
// H.264 (or unknown) before H.265 before AV1, and the lowest bitrate first,
// because those are the files every player and ffmpeg build can read and the
// quickest to fetch. Image notes and covers keep the capture's own order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vantrel::cdn {

// Group key of the cover's single group.
inline constexpr std::int64_t COVER_GROUP = -1;

inline constexpr const char* INVALID_MEDIA_INDEX = "媒体序号无效";

inline constexpr std::uint64_t RANK_DASH_FLAG = std::uint64_t(1) << 63;
inline constexpr std::uint64_t RANK_BITRATE_MAX = (std::uint64_t(1) << 60) - 1;

struct RankedUrl {
  std::string url;
  std::uint64_t rank = 0;
};

struct CandidateGroup {
  std::int64_t index = 0;  // COVER_GROUP for the cover
  std::vector<RankedUrl> urls;
};

// The groups to try, ascending by index, each in the order its links are to
// be tried. Fails with INVALID_MEDIA_INDEX when a candidate's index is
// neither absent, null, nor an integer (negative ones are skipped). An empty
// result means there is no link at all.
Result<std::vector<CandidateGroup>> build_candidate_groups(const nlohmann::json& doc, bool cover);

}  // namespace vantrel::cdn
