// The extension export. The target folder belongs to the user's profile and
// may have been tampered with: a symbolic link inside it is refused before
// anything is deleted or written through it, so the mirror never reaches
// outside its own tree.
#include "bridge/extension_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace vantrel::bridge {
namespace fs = std::filesystem;

namespace {

AppError fs_error(const std::error_code& ec, const fs::path& path) {
  return AppError(ec.message() + ": " + path.string());
}

Result<std::string> read_whole_file(const fs::path& path) {
  auto file = platform::open_regular_file(path, platform::LinkRule::NoneAtEnd);
  if (!file) {
    const int err = file.error().not_regular() ? EINVAL : file.error().err;
    return fail(fs_error(std::error_code(err, std::generic_category()), path));
  }
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(file->fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs_error(std::error_code(errno, std::generic_category()), path));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Writes `bytes` through a temporary sibling renamed over `target`.
Result<void> replace_file(const fs::path& target, const std::string& bytes) {
  auto replaced = platform::replace_file(target, bytes, 0644);
  if (!replaced) return fail(AppError(replaced.error().message() + ": " + target.string()));
  return {};
}

}  // namespace

Result<void> sync_extension_dir(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  auto source_status = fs::symlink_status(source, ec);
  if (ec) return fail(fs_error(ec, source));
  if (source_status.type() != fs::file_type::directory) return fail("Invalid extension directory");
  auto target_status = fs::symlink_status(target, ec);
  if (!ec && target_status.type() == fs::file_type::symlink) return fail("Invalid extension directory");

  fs::create_directories(target, ec);
  if (ec) return fail(fs_error(ec, target));

  // Prune what the source does not have, and entries whose kind changed.
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    auto entry_status = fs::symlink_status(entry, ec);
    if (ec) return fail(fs_error(ec, entry));
    if (entry_status.type() == fs::file_type::symlink) return fail("Invalid extension path");
    std::error_code source_ec;
    auto counterpart = fs::status(source / entry.filename(), source_ec);
    bool keep = !source_ec && fs::exists(counterpart) &&
                (fs::is_directory(counterpart) == (entry_status.type() == fs::file_type::directory));
    if (!keep) {
      fs::remove_all(entry, ec);
      if (ec) return fail(fs_error(ec, entry));
    }
  }
  if (ec) return fail(fs_error(ec, target));

  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    auto entry_status = fs::symlink_status(entry, ec);
    if (ec) return fail(fs_error(ec, entry));
    if (entry_status.type() == fs::file_type::symlink) return fail("Invalid extension file");
    const fs::path counterpart = target / entry.filename();
    if (entry_status.type() == fs::file_type::directory) {
      if (auto r = sync_extension_dir(entry, counterpart); !r) return r;
      continue;
    }
    std::error_code target_ec;
    auto existing = fs::symlink_status(counterpart, target_ec);
    if (!target_ec && existing.type() == fs::file_type::symlink) return fail("Invalid extension file");
    auto bytes = read_whole_file(entry);
    if (!bytes) return fail(bytes.error());
    if (!target_ec && existing.type() == fs::file_type::regular) {
      auto old = read_whole_file(counterpart);
      if (old && *old == *bytes) continue;
    }
    if (auto r = replace_file(counterpart, *bytes); !r) return r;
  }
  if (ec) return fail(fs_error(ec, source));
  return {};
}

Result<fs::path> export_bundled_extension(platform::AppHost& host) {
  auto resources = host.resource_dir();
  if (!resources) return fail(resources.error());
  auto data = host.app_data_dir();
  if (!data) return fail(data.error());
  // A relative folder would resolve against the working directory of the
  // moment and write the mirror wherever that is.
  if (!resources->is_absolute() || !data->is_absolute()) return fail("Application folders unavailable");
  fs::path source = *resources / "extension";
  fs::path target = *data / "Chrome-Extension";
  std::error_code ec;
  if (!fs::is_regular_file(source / "manifest.json", ec)) return fail("Missing bundled manifest");
  // The shipped folder itself may be reached through a link (a development
  // build links the source tree's folder beside the executable); links
  // inside it are still refused by the mirror.
  fs::path resolved = fs::canonical(source, ec);
  if (ec) return fail(fs_error(ec, source));
  if (auto r = sync_extension_dir(resolved, target); !r) return fail(r.error());
  return target;
}

}  // namespace vantrel::bridge
