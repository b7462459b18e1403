// Hands links and folders to the desktop: the default browser for a link, the
// file manager for a folder or a file to show selected. The calls return once
// the launch is handed off; they never wait for the launched program.
// Callers vet what they pass (links: policy/external_links.h; paths:
// platform/shell.h).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace vantrel::platform {

// A launch that fails answers, for a link, "打开默认浏览器失败（错误码 <code>）"
// with the desktop's failure code in decimal, and for a folder or a file
// folder_open_error of that code; the desktop's own message is kept as the
// cause, and the link or path itself is never part of the text.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual Result<void> open_uri(const std::string& uri) = 0;
  virtual Result<void> open_folder(const std::filesystem::path& folder) = 0;
  // Shows the file selected in the file manager (or opens its folder).
  virtual Result<void> reveal_file(const std::filesystem::path& file) = 0;
};

// "打开默认浏览器失败（错误码 <code>）", the code in decimal.
std::string shell_open_error(int code);

// A desktop without any program for folders.
inline constexpr const char* NO_FILE_MANAGER = "系统没有可打开文件夹的程序，请安装文件管理器后重试";

// NO_FILE_MANAGER for GIO's "not supported" (no handler registered), else
// "打开文件夹失败（错误码 <code>）".
std::string folder_open_error(int code);

// The process-wide launcher (the desktop one in the program; tests install a
// recording one with set_launcher_for_testing).
Launcher& launcher();
void set_launcher_for_testing(Launcher* launcher);

}  // namespace vantrel::platform
