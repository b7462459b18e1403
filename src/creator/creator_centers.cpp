// Creator-centre origins come from the build settings so that the link
// allow-list and this table name the same hosts.
#include "creator/creator_centers.h"

#include "build_config.h"

namespace vantrel::creator {

bool is_creator_platform(std::string_view platform) {
  return platform == "douyin" || platform == "xiaohongshu" || platform == "wechat_channels";
}

Result<std::string> creator_center_urls(std::string_view platform) {
  if (platform == "douyin") return std::string(build::DOUYIN_CREATOR_ORIGIN);
  if (platform == "xiaohongshu") return std::string(build::XIAOHONGSHU_CREATOR_ORIGIN);
  if (platform == "wechat_channels") return std::string(build::WECHAT_CHANNELS_CREATOR_ORIGIN);
  return fail(UNSUPPORTED_CREATOR_PLATFORM);
}

}  // namespace vantrel::creator
