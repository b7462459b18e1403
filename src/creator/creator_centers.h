// The platforms' creator centres: the platform words that publishing accepts
// and each platform's creator-centre origin ("https://" and a lower-case host,
// no port, path or trailing slash). One table serves the creator-centre page
// links and the test of creator-profile pages.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::creator {

// The refusal of any text that is not one of the three platform words.
inline constexpr const char* UNSUPPORTED_CREATOR_PLATFORM = "不支持的创作者平台";

// "douyin", "xiaohongshu" or "wechat_channels", byte for byte.
bool is_creator_platform(std::string_view platform);

// The platform's creator-centre origin, or UNSUPPORTED_CREATOR_PLATFORM.
Result<std::string> creator_center_urls(std::string_view platform);

}  // namespace vantrel::creator
