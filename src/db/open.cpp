// open_database and the private data root.
#include "db/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/unicode.h"

namespace vantrel::db {

namespace {

std::string errno_text(int err) { return std::system_category().message(err); }

}  // namespace

Result<void> create_private_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::absolute(folder, ec);
  if (ec) return fail(ec.message());
  // Walk up to the first folder that exists, then make the rest top down.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = target; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(p.native() + ": " + errno_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(p.native() + ": " + errno_text(errno));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(it->native() + ": " + errno_text(errno));
    }
  }
  return {};
}

Result<Connection> open_database(const std::filesystem::path& path) {
  if (!base::is_valid_utf8(path.native())) return fail("Database path is not valid UTF-8");
  std::error_code ec;
  // An absolute path starts with "/", so with URI file names switched on it
  // can never be read as a "file:" URI.
  const std::filesystem::path file = std::filesystem::absolute(path, ec);
  if (ec) return fail(ec.message());
  if (!file.has_filename()) return fail("Invalid database path");

  if (auto r = create_private_dir(file.parent_path()); !r) return std::unexpected(r.error());

  // Create the file ourselves so that it never exists with SQLite's wider
  // default mode; an existing file is left as it is.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(file.native() + ": " + errno_text(errno));
  ::close(fd);

  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
  Connection conn(handle);  // closes the handle on every path below
  if (rc != SQLITE_OK) {
    return fail(handle != nullptr ? std::string(sqlite3_errmsg(handle)) : std::string(sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(handle, 1);
  if (int r = sqlite3_busy_timeout(handle, DATABASE_BUSY_TIMEOUT_MS); r != SQLITE_OK) {
    return fail(sqlite3_errstr(r));
  }
  // A library with transcripts runs to gigabytes: with SQLite's 2 MB default
  // cache every search would read most of its pages from the file again.
  if (int r = sqlite3_exec(handle, DATABASE_CACHE_PRAGMA, nullptr, nullptr, nullptr); r != SQLITE_OK) {
    return fail(sqlite3_errmsg(handle));
  }
  return conn;
}

}  // namespace vantrel::db
