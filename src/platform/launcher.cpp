// The process-wide launcher: the desktop one unless a test installed its own.
// Kept apart from the GIO implementation so that the choice is trivial to
// follow and tests that install a recording launcher never touch the desktop.
#include "platform/launcher.h"

#include <atomic>

#include "platform/gio_launcher.h"

namespace vantrel::platform {

namespace {
std::atomic<Launcher*> g_test_launcher{nullptr};
}  // namespace

std::string shell_open_error(int code) { return "打开默认浏览器失败（错误码 " + std::to_string(code) + "）"; }

std::string folder_open_error(int code) {
  // G_IO_ERROR_NOT_SUPPORTED (15): no program is set up for folders at all.
  if (code == 15) return NO_FILE_MANAGER;
  return "打开文件夹失败（错误码 " + std::to_string(code) + "）";
}

Launcher& launcher() {
  if (Launcher* installed = g_test_launcher.load(std::memory_order_acquire)) return *installed;
  return desktop_launcher();
}

void set_launcher_for_testing(Launcher* replacement) {
  g_test_launcher.store(replacement, std::memory_order_release);
}

}  // namespace vantrel::platform
