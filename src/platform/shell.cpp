// Handing a folder or a file to the file manager after vetting the path.
#include "platform/shell.h"

#include <system_error>

#include "platform/launcher.h"

namespace vantrel::platform {

Result<void> reveal_in_explorer(const std::filesystem::path& file) {
  // The path travels as bytes to the file manager, but a double quote has
  // never been part of a path this program writes; refuse it as before.
  if (file.native().find('"') != std::string::npos) return fail("无效路径");
  return launcher().reveal_file(file);
}

Result<void> open_folder_in_explorer(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fail("目标目录不可用");
  return launcher().open_folder(folder);
}

}  // namespace vantrel::platform
