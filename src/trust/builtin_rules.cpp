// The capture-rule package compiled into the program. It is in force until a
// newer signed package is installed, and its `publishedAt` is the floor a
// stored package must reach to come into force. The page and media host
// names are build settings (config/build.json); everything else is fixed
// here. The text is built once from the literal below plus those settings and
// never changes while the program runs.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "trust/rules.h"

namespace vantrel::trust {
namespace {

// Everything but `hosts` and `mediaHosts`, which come from the build.
constexpr std::string_view BUILT_IN_RULES_BODY = R"JSON({
 "schemaVersion": 1,
 "ruleVersion": "2026.12.11.1",
 "publishedAt": "2026-12-11T04:30:00Z",
 "platforms": {
  "douyin": {
   "enabled": true,
   "minDesktopVersion": "1.0.0",
   "l1InterceptUrlPatterns": [
    "/aweme/v1/web/aweme/post/", "/aweme/v1/web/aweme/favorite/", "/aweme/v1/web/aweme/listcollection/",
    "/aweme/v1/web/search/item/", "/aweme/v1/web/general/search/single/", "/aweme/v1/web/general/search/stream/",
    "/aweme/v1/web/tab/feed/", "/aweme/v1/web/channel/feed/", "/aweme/v1/web/module/feed/",
    "/aweme/v1/web/jingxuan/feed/", "/aweme/v1/web/feed/", "/aweme/v1/web/aweme/list/",
    "/aweme/v1/web/follow/feed/", "/aweme/v1/web/familiar/feed/", "/aweme/v1/web/mix/aweme/",
    "/aweme/v1/web/mix/listcollection/", "/aweme/v1/web/challenge/aweme/", "/aweme/v1/web/music/aweme/",
    "/aweme/v1/web/search/code/item/", "/aweme/v1/web/aweme/related/", "/aweme/v1/web/comment/list/",
    "/aweme/v1/web/comment/list/v2/", "/aweme/v1/web/comment/list/reply/", "/aweme/v1/web/comment/list/select/",
    "/aweme/v1/web/aweme/detail/", "/aweme/v2/web/aweme/detail/", "/aweme/v2/web/comment/list/",
    "/aweme/v1/web/recommend/feed/", "/aweme/v1/web/jingxuan/tab/feed/", "/aweme/v1/web/discover/feed/",
    "/aweme/v1/web/home/feed/"
   ],
   "listPaths": ["aweme_list", "data.aweme_list", "cards", "data.cards", "card_list", "data.card_list",
                 "item_list", "data.aweme_detail", "aweme_detail", "data"],
   "fieldPaths": {
    "workId": ["aweme_id", "aweme_info.aweme_id", "aweme.aweme_id"],
    "descText": ["desc", "aweme_info.desc", "aweme.desc"],
    "coverUrl": ["video.cover.url_list", "video.origin_cover.url_list", "aweme_info.video.cover.url_list",
                 "aweme_info.video.origin_cover.url_list", "aweme.video.cover.url_list",
                 "aweme.video.origin_cover.url_list"],
    "title": ["desc", "aweme_info.desc", "aweme.desc"],
    "authorId": ["author.sec_uid", "author.uid", "aweme_info.author.sec_uid", "aweme_info.author.uid",
                 "aweme.author.sec_uid", "aweme.author.uid"],
    "authorName": ["author.nickname", "aweme_info.author.nickname", "aweme.author.nickname"],
    "authorFans": ["author.follower_count", "aweme_info.author.follower_count", "aweme.author.follower_count"],
    "publishedAt": ["create_time", "aweme_info.create_time", "aweme.create_time"],
    "durationMs": ["video.duration", "duration", "aweme_info.video.duration", "aweme.video.duration"],
    "likes": ["statistics.digg_count", "aweme_info.statistics.digg_count", "aweme.statistics.digg_count"],
    "comments": ["statistics.comment_count", "aweme_info.statistics.comment_count",
                 "aweme.statistics.comment_count"],
    "collects": ["statistics.collect_count", "aweme_info.statistics.collect_count",
                 "aweme.statistics.collect_count"],
    "shares": ["statistics.share_count", "aweme_info.statistics.share_count", "aweme.statistics.share_count"],
    "videoCandidates": ["video.bit_rate", "video.play_addr.url_list", "video.play_addr_h264.url_list",
                        "video.play_addr_265.url_list", "video.download_addr.url_list",
                        "aweme_info.video.bit_rate", "aweme_info.video.play_addr.url_list",
                        "aweme_info.video.play_addr_h264.url_list", "aweme_info.video.play_addr_265.url_list",
                        "aweme_info.video.download_addr.url_list", "aweme.video.bit_rate",
                        "aweme.video.play_addr.url_list", "aweme.video.play_addr_h264.url_list",
                        "aweme.video.play_addr_265.url_list", "aweme.video.download_addr.url_list"],
    "imageCandidates": ["images", "aweme_info.images", "aweme.images"]
   },
   "l2DomFallback": {
    "cardSelectors": ["li[data-e2e='scroll-list-item']", "[data-e2e='user-post-list'] li",
                      "[data-e2e='search-result-list'] li", "[id^='waterfall_item_']",
                      "[data-e2e='search-card-list'] li", "#search-content-area li", "[data-e2e='video-card']",
                      "[class*='video-card']"],
    "linkSelectors": ["a[href*='/video/']", "a[href*='/note/']", "a[href*='modal_id=']"],
    "titleSelectors": ["p", "img[alt]"],
    "imageSelectors": ["img[src]"]
   },
   "safetyLimits": {
    "scrollDelayMsMin": 900,
    "scrollDelayMsMax": 2200,
    "maxConsecutiveErrors": 3,
    "captchaKeywords": ["验证码", "安全验证", "verify", "captcha", "滑动拼图"]
   }
  },
  "xiaohongshu": {
   "enabled": true,
   "minDesktopVersion": "1.0.0",
   "l1InterceptUrlPatterns": [
    "/api/sns/web/v1/user_posted", "/api/sns/web/v1/search/notes", "/api/sns/web/v1/search/onebox",
    "/api/sns/web/v1/homefeed", "/api/sns/web/v1/feed", "/api/sns/web/v1/note/detail",
    "/api/sns/web/v2/note/feed", "/api/sns/web/v2/note/collect/page", "/api/sns/web/v1/note/like/page",
    "/api/sns/web/v1/user/otherinfo", "/api/sns/web/v1/you/likes", "/api/sns/web/v1/board/note",
    "/api/sns/web/v1/comment/page", "/api/sns/web/v2/comment/page", "/api/sns/web/v2/comment/sub/page"
   ],
   "listPaths": ["data.notes", "data.items", "note.noteDetailMap"],
   "fieldPaths": {
    "workId": ["note.noteId", "noteId", "note_id", "id", "note_card.note_id"],
    "tags": ["tag_list", "note.tagList", "note_card.tag_list"],
    "coverUrl": ["cover.url_default", "cover.url_pre", "note_card.cover.url_default", "note_card.cover.url_pre",
                 "note.imageList", "image_list"],
    "xsecToken": ["xsec_token", "note_card.xsec_token", "note.xsec_token", "note.xsecToken", "xsecToken"],
    "contentType": ["note.type", "type", "note_card.type"],
    "title": ["note.title", "title", "display_title", "note_card.display_title", "note_card.title"],
    "descText": ["note.desc", "desc", "note_card.desc"],
    "authorId": ["note.user.userId", "user.user_id", "note_card.user.user_id"],
    "authorName": ["note.user.nickname", "user.nickname", "note_card.user.nickname", "user.nick_name"],
    "authorFans": ["note.user.fans", "user.fans", "note_card.user.fans", "note.user.fansCount", "user.fans_count",
                   "note_card.user.fans_count"],
    "publishedAt": ["note.time", "note.lastUpdateTime", "time", "last_update_time", "note_card.time"],
    "durationMs": ["note.video.media.stream.h264.0.duration", "video.media.stream.h264.0.duration",
                   "note_card.video.media.stream.h264.0.duration", "note.video.media.stream.h265.0.duration",
                   "video.media.stream.h265.0.duration", "note_card.video.media.stream.h265.0.duration",
                   "note.video.media.stream.av1.0.duration", "video.media.stream.av1.0.duration",
                   "note_card.video.media.stream.av1.0.duration"],
    "likes": ["note.interactInfo.likedCount", "interact_info.liked_count", "note_card.interact_info.liked_count"],
    "comments": ["note.interactInfo.commentCount", "interact_info.comment_count",
                 "note_card.interact_info.comment_count"],
    "collects": ["note.interactInfo.collectedCount", "interact_info.collected_count",
                 "note_card.interact_info.collected_count"],
    "shares": ["note.interactInfo.shareCount", "interact_info.share_count", "note_card.interact_info.share_count"],
    "videoCandidates": ["note.video.media.stream.h264", "video.media.stream.h264",
                        "note_card.video.media.stream.h264", "note.video.media.stream.h265",
                        "video.media.stream.h265", "note_card.video.media.stream.h265",
                        "note.video.media.stream.av1", "video.media.stream.av1", "note_card.video.media.stream.av1"],
    "imageCandidates": ["note.imageList", "imageList", "image_list", "note_card.image_list"]
   },
   "l2DomFallback": {
    "cardSelectors": ["section.note-item", ".feeds-container section"],
    "linkSelectors": ["a[href*='/explore/']", "a[href*='/discovery/item/']", "a[href*='/search_result/']"],
    "titleSelectors": [".title span", "a.title", "img[alt]"],
    "imageSelectors": [".swiper-slide img", "img.note-slider-img", "a.cover img"]
   },
   "safetyLimits": {
    "scrollDelayMsMin": 1200,
    "scrollDelayMsMax": 2800,
    "maxConsecutiveErrors": 3,
    "captchaKeywords": ["安全限制", "滑块验证", "请登录", "频次过高", "captcha"]
   }
  }
 }
})JSON";

// Splits a comma-separated build setting into a JSON array of strings, walking it with two
// offsets: `start` at the entry's first byte and `end` at the comma or the end of the text. Order
// and duplicates are kept, and nothing is trimmed, so a space after a comma becomes part of the
// next entry. For "a,b" the rounds cover offsets 0 to 1 and 2 to 3, then `start` is 4, past the
// size of 3, and the loop ends with ["a","b"].
nlohmann::json host_list(std::string_view comma_separated) {
  // Made an array explicitly because a default json value is null: a setting without entries would
  // otherwise come out as null instead of [].
  nlohmann::json list = nlohmann::json::array();
  std::size_t start = 0;
  // `start` may equal the size, after a trailing comma or for an empty setting; that round finds
  // an empty entry, adds nothing and moves `start` past the end.
  while (start <= comma_separated.size()) {
    std::size_t end = comma_separated.find(',', start);
    // The last entry has no comma after it. Without this replacement, `end + 1` below would wrap
    // from npos to 0 and the loop would start over without end.
    if (end == std::string_view::npos) end = comma_separated.size();
    // Empty entries are dropped, so "a,,b" gives two hosts and no empty host name reaches the
    // package. The std::string gives the JSON value its own copy of the bytes.
    if (end > start) list.push_back(std::string(comma_separated.substr(start, end - start)));
    start = end + 1;
  }
  return list;
}

// Parses the literal into a modifiable tree and then adds the two host arrays to each platform
// object. The settings go in as JSON values rather than being spliced into the text, so no
// character in a host name can break the document's syntax.
nlohmann::json build_package() {
  // The literal is a fixed, valid document; parsing it cannot fail.
  nlohmann::json package = nlohmann::json::parse(BUILT_IN_RULES_BODY);
  // This must be a reference: a plain `auto` would copy the object and the hosts set below would
  // be lost with the copy. The [] operator inserts a missing key instead of failing, so a platform
  // key renamed in the literal but not here would yield an extra object holding only hosts, while
  // the real entry went without them.
  auto& douyin = package["platforms"]["douyin"];
  douyin["hosts"] = host_list(build::DOUYIN_PAGE_HOSTS);
  douyin["mediaHosts"] = host_list(build::DOUYIN_MEDIA_HOSTS);
  auto& xiaohongshu = package["platforms"]["xiaohongshu"];
  xiaohongshu["hosts"] = host_list(build::XIAOHONGSHU_PAGE_HOSTS);
  xiaohongshu["mediaHosts"] = host_list(build::XIAOHONGSHU_MEDIA_HOSTS);
  return package;
}

}  // namespace

// The parsed package as a shared, read-only object; active_capture_rules copies it into its result
// when no stored row is active, the stored envelope no longer verifies, or its time is too old.
// With the literal's 04:30:00Z, a stored package of that same second wins and one of 04:29:59Z
// loses. Keep `publishedAt` valid RFC 3339 text: while this package is in force,
// accept_capture_rules parses it and refuses every new package if that fails.
const nlohmann::json& built_in_rules() {
  // A function-local static is built on the first call, and the language makes concurrent first
  // callers wait for that one build. It also avoids depending on the initialisation order of
  // globals in other source files.
  static const nlohmann::json package = build_package();
  return package;
}

// The same package as compact JSON text. It is written from the parsed tree, not taken from the
// literal, so it includes the hosts, has no layout whitespace and lists members in byte order of
// their names: `platforms` comes first here, although `schemaVersion` opens the literal. Anything
// comparing or hashing this text must not expect the literal's bytes.
std::string_view built_in_rules_text() {
  // The returned view points into this string, so it has to be static; a local one would leave the
  // view dangling. dump() throws on strings that are not valid UTF-8, which makes valid UTF-8 a
  // requirement for the host settings too.
  static const std::string text = built_in_rules().dump();
  return text;
}

}  // namespace vantrel::trust
