// XDG data folders and the executable's location on Linux.
#include "platform/data_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace vantrel::platform {

namespace {

Result<std::filesystem::path> home_dir() {
  // An empty or relative HOME counts as unusable, so a returned folder is absolute.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  // No usable HOME: ask the password database, as GLib does.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, and 16384 bytes serve then. The strings of entry lie
  // in this buffer, so pw_dir must be copied out before it goes.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; only a null found shows that.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return fail("Home folder unavailable");
}

}  // namespace

Result<std::filesystem::path> data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / ".local" / "share";
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
  // The identifier becomes one path component; refuse anything that would
  // make it more or less than that.
  if (identifier.empty() || identifier == "." || identifier == ".." ||
      identifier.find('/') != std::string_view::npos || identifier.find('\0') != std::string_view::npos) {
    return fail("Invalid application identifier");
  }
  auto home = data_home();
  if (!home) return fail(home.error());
  // An absolute right operand would replace the data home here, which is why a slash is refused
  // above.
  return *home / std::string(identifier);
}

Result<std::filesystem::path> data_root(std::string_view identifier) {
  // With data home /home/a/.local/share, this identifier gives /home/a/.local/share/Vantrel and
  // "x.y" gives /home/a/.local/share/x.y.
  if (identifier == PRODUCT_IDENTIFIER) {
    auto home = data_home();
    if (!home) return fail(home.error());
    return *home / std::string(PRODUCT_DATA_FOLDER);
  }
  return app_data_dir(identifier);
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  // The error_code form reports a failure as a value instead of throwing.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(AppError(ec.message()).context("Executable path unavailable"));
  return path;
}

}  // namespace vantrel::platform
