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

#include "base/random.h"

namespace vantrel::bridge {
namespace fs = std::filesystem;

namespace {

AppError fs_error(const std::error_code& ec, const fs::path& path) {
  return AppError(ec.message() + ": " + path.string());
}

Result<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(fs_error(std::error_code(errno, std::generic_category()), path));
  std::string bytes;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(fs_error(std::error_code(err, std::generic_category()), path));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Writes `bytes` to a new file with a random name in `folder` and renames it
// over `target`; the temporary file is removed on any failure.
Result<void> replace_file(const fs::path& folder, const fs::path& target, const std::string& bytes) {
  fs::path temp = folder / (".export-" + base::random_hex(8) + ".tmp");
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fs_error(std::error_code(errno, std::generic_category()), temp));
  std::size_t written = 0;
  int err = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  std::error_code ec;
  if (err == 0 && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    fs::remove(temp, ec);
    return fail(fs_error(std::error_code(err, std::generic_category()), target));
  }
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
    if (auto r = replace_file(target, counterpart, *bytes); !r) return r;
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
