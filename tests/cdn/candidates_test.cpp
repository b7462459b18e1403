/*
 * Checks how build_candidate_groups turns a work's JSON into ordered lists of links. With the flag
 * false, a video gives one group sorted by ascending rank, and an image note gives one group per
 * index in list order; with it true, the links form a single cover group. The rank puts the codec
 * class above the bitrate, so the lower class wins whatever the bitrates are. An index of the
 * wrong type fails the whole call, whereas a negative index or a URL that is not text only drops
 * its entry.
 */
#include "cdn/candidates.h"

#include <gtest/gtest.h>

namespace vantrel::cdn {
namespace {

using nlohmann::json;

std::vector<std::string> urls_of(const CandidateGroup& g) {
  std::vector<std::string> out;
  for (const auto& u : g.urls) out.push_back(u.url);
  return out;
}

TEST(Candidates, FourVideoLinksAreTriedProgressiveH264First) {
  const json doc = {{"contentType", "video"},
                    {"mediaCandidates",
                     {{{"url", "https://v.douyinvod.com/play/dash/a"}, {"bitrate", 500000}},
                      {{"url", "https://v.douyinvod.com/p500"}, {"bitrate", 500000}},
                      {{"url", "https://v.douyinvod.com/p300"}, {"bitrate", 300000}, {"codec", "h265"}},
                      {{"url", "https://v.douyinvod.com/p900"}, {"bitrate", 900000}, {"codec", "h264"}}}}};
  auto groups = build_candidate_groups(doc, false);
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].index, 0);
  EXPECT_EQ(urls_of((*groups)[0]),
            (std::vector<std::string>{"https://v.douyinvod.com/p900", "https://v.douyinvod.com/p300",
                                      "https://v.douyinvod.com/play/dash/a", "https://v.douyinvod.com/p500"}));
  // Both DASH-flagged links carry the same key; list order breaks the tie.
  EXPECT_EQ((*groups)[0].urls[2].rank, RANK_DASH_FLAG + 500000);
  EXPECT_EQ((*groups)[0].urls[3].rank, RANK_DASH_FLAG + 500000);
  // Class 1 adds 1 << 60, far more than these bitrates, so p300 follows p900 although its bitrate
  // is lower.
  EXPECT_EQ((*groups)[0].urls[1].rank, (std::uint64_t(1) << 60) + 300000);
}

TEST(Candidates, CodecClassAndBitrateFallbacks) {
  const json doc = {{"contentType", "video"},
                    {"mediaCandidates",
                     {{{"url", "https://x/av1/a"}},                                   // class 2 from the URL
                      {{"url", "https://x/hevc/b"}, {"bitrate", 0}},                  // class 1, bitrate unusable
                      {{"url", "https://x/c"}, {"codec", "H264"}, {"bitrate", 7}},    // case-sensitive: unknown -> 0
                      {{"url", "https://x/av1/d"}, {"codec", "h264"}, {"bitrate", 5}},  // codec wins over URL
                      {{"url", "https://x/e"}, {"bitrate", 1.5}}}}};                  // fraction: unusable
  auto groups = build_candidate_groups(doc, false);
  ASSERT_TRUE(groups.has_value());
  // Within class 0 the lower bitrate goes first: 5, then 7, then the link without a usable one.
  // Class 1 and class 2 follow.
  EXPECT_EQ(urls_of((*groups)[0]), (std::vector<std::string>{"https://x/av1/d", "https://x/c", "https://x/e",
                                                             "https://x/hevc/b", "https://x/av1/a"}));
  // An unusable bitrate counts as the maximum, which puts the link behind the known bitrates of
  // its class but ahead of the next class.
  EXPECT_EQ((*groups)[0].urls[2].rank, RANK_BITRATE_MAX);
}

TEST(Candidates, IndexRules) {
  // A fraction ends the call; a negative index is skipped; a video keeps
  // index 0 only; a non-text URL is skipped.
  json doc = {{"contentType", "video"},
              {"mediaCandidates",
               {{{"url", "https://x/a"}, {"index", -1}},
                {{"url", "https://x/b"}, {"index", 3}},
                {{"url", 5}},
                {{"url", "https://x/c"}, {"index", nullptr}}}}};
  auto groups = build_candidate_groups(doc, false);
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 1u);
  // Only c is left, as its null index counts as 0.
  EXPECT_EQ(urls_of((*groups)[0]), (std::vector<std::string>{"https://x/c"}));

  // Only integers that fit int64_t pass: 1.0 is a float although whole, and 1 << 63 is one above
  // the largest value.
  for (const json& bad : {json(1.0), json("1"), json(std::uint64_t(1) << 63), json(true)}) {
    // The bad index sits on an entry whose URL is unusable too, next to a good entry. So the index
    // has to be checked before the URL can drop the entry, and one bad index discards the good
    // link as well.
    json d = {{"contentType", "image_note"}, {"mediaCandidates", {{{"url", "https://x/a"}}, {{"url", 1}, {"index", bad}}}}};
    auto r = build_candidate_groups(d, false);
    ASSERT_FALSE(r.has_value()) << bad.dump();
    EXPECT_EQ(r.error().message(), INVALID_MEDIA_INDEX);
  }
  json largest = {{"contentType", "image_note"},
                  {"mediaCandidates", {{{"url", "https://x/a"}, {"index", std::int64_t(9223372036854775807)}}}}};
  ASSERT_TRUE(build_candidate_groups(largest, false).has_value());
}

TEST(Candidates, ImageNoteGroupsByIndexInListOrder) {
  const json doc = {{"contentType", "image_note"},
                    {"mediaCandidates",
                     {{{"url", "https://x/2a"}, {"index", 2}, {"bitrate", 9}},
                      {{"url", "https://x/0a"}, {"index", 0}, {"bitrate", 9}},
                      {{"url", "https://x/2b"}, {"index", 2}, {"bitrate", 1}},
                      {{"url", "https://x/0b"}}}}};
  // Groups come in ascending index order although index 2 is listed first. Bitrates 9 and 1 do not
  // reorder 2a and 2b, and a missing index counts as 0.
  auto groups = build_candidate_groups(doc, false);
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].index, 0);
  EXPECT_EQ(urls_of((*groups)[0]), (std::vector<std::string>{"https://x/0a", "https://x/0b"}));
  EXPECT_EQ((*groups)[1].index, 2);
  EXPECT_EQ(urls_of((*groups)[1]), (std::vector<std::string>{"https://x/2a", "https://x/2b"}));
}

TEST(Candidates, CoverGroupPutsTheCoverLinkFirstAndKeepsOrder) {
  const json doc = {{"contentType", "video"},
                    {"coverUrl", "https://p/cover.jpg"},
                    {"mediaCandidates",
                     {{{"url", "https://v/hi"}, {"bitrate", 900}}, {{"url", "https://v/lo"}, {"bitrate", 100}}}}};
  auto groups = build_candidate_groups(doc, true);
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].index, COVER_GROUP);
  // hi stays ahead of lo despite its higher bitrate, since the cover group is not ranked.
  EXPECT_EQ(urls_of((*groups)[0]), (std::vector<std::string>{"https://p/cover.jpg", "https://v/hi", "https://v/lo"}));

  // No cover link and a mediaCandidates value that is not an array give an empty result, not an
  // error.
  auto none = build_candidate_groups(json{{"contentType", "video"}, {"mediaCandidates", "x"}}, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vantrel::cdn
