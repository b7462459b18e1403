// Handing a folder to the file manager, or a file to be shown selected, after
// vetting the path. Links go through policy/external_links.h. The launching
// itself goes through launcher(), which returns once the launch is handed off.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace vantrel::platform {

// Shows `file` selected in the file manager. "无效路径" for a path holding a
// double quote; otherwise the launcher's error.
Result<void> reveal_in_explorer(const std::filesystem::path& file);

// Opens `folder` in the file manager. "目标目录不可用" unless it is an
// existing directory (links followed); otherwise the launcher's error.
Result<void> open_folder_in_explorer(const std::filesystem::path& folder);

}  // namespace vantrel::platform
