// Managed media files: the name check, new names, an asset's media lookup, the
// bounded copy of a stream into the cache, and the temporary-file guard.
//
// check_managed_file accepts a path only in the exact text the database stores
// for it: canonicalising the path must change neither its folder nor its file
// name, so a path through a link, with "." or "..", or in another letter case
// never reaches a file outside the cache.
#include "db/managed_files.h"
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_set>

#include "base/unicode.h"
#include "base/uuid.h"
#include "db/sql.h"

namespace vantrel::db {

using platform::errno_error;
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 12> MEDIA_EXTENSIONS = {
    "mp4", "mov", "m4v", "mkv", "mp3", "wav", "m4a", "jpg", "png", "jpeg", "webm", "webp"};

constexpr std::string_view SQL_CACHE_ROOT_EXISTS = "SELECT 1 FROM cache_roots WHERE path=?";
constexpr std::string_view SQL_ASSET_LOCAL_IMAGE =
    "SELECT doc->'localImages'->>? FROM asset_documents WHERE id=?";
constexpr std::string_view SQL_ASSET_MEDIA_LOCAL_PATH =
    "SELECT doc->>'mediaLocalPath' FROM asset_documents WHERE id=?";

// The error text SQLite itself gives for reading a non-text value as text in
// a typed row reader; kept in one place so every caller reports it alike.
constexpr const char* COLUMN_TYPE_ERROR = "Invalid column type";

AppError fs_error(const std::error_code& ec) { return AppError(ec.message()); }

}  // namespace

bool is_media_extension(std::string_view ext) {
  for (std::string_view known : MEDIA_EXTENSIONS) {
    if (ext == known) return true;
  }
  return false;
}

Result<fs::path> check_managed_file(sqlite3* conn, const fs::path& path) {
  if (!path.has_parent_path() || path.parent_path().empty()) return fail("Invalid path");

  const std::string stem = path.stem().native();
  if (stem.empty() || !base::is_valid_utf8(stem)) return fail("Invalid filename");
  auto uuid = base::parse_uuid(stem);
  if (!uuid) return fail(uuid.error().message());
  if (uuid->text() != stem) return fail("Invalid managed file");

  std::string ext = path.extension().native();
  if (ext.size() < 2 || ext.front() != '.') return fail("Invalid managed file");
  ext.erase(0, 1);
  if (!base::is_valid_utf8(ext) || !is_media_extension(ext)) return fail("Invalid managed file");

  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(fs_error(ec));

  // The stored form is already canonical; any difference means a link, a
  // dot segment or another spelling of the path.
  if (!canonical.has_parent_path() || canonical.parent_path() != path.parent_path() ||
      canonical.filename() != path.filename()) {
    return fail("Outside cache");
  }
  bool regular = fs::is_regular_file(canonical, ec);
  if (ec || !regular) return fail("Outside cache");

  // A parent that is not valid UTF-8 cannot equal a stored root (roots are
  // stored as text); binding NULL matches no row.
  const std::string parent = path.parent_path().native();
  std::optional<std::string_view> parent_text;
  if (base::is_valid_utf8(parent)) parent_text = parent;
  auto root = query_one(conn, SQL_CACHE_ROOT_EXISTS, [](const Statement& s) { return s.column_int64(0); },
                        parent_text);
  if (!root) return fail(root.error());
  return canonical;
}

Result<fs::path> new_managed_file_path(const fs::path& folder, std::string_view ext) {
  if (!is_media_extension(ext)) return fail("Unsupported file type");
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(fs_error(ec));
  std::string name = base::new_uuid_text();
  name += '.';
  name += ext;
  return canonical / name;
}

Result<fs::path> asset_media_path(sqlite3* conn, std::string_view asset_id, std::optional<std::uint64_t> index) {
  auto read_text = [](const Statement& s) -> Result<std::string> {
    if (s.column_type(0) != SQLITE_TEXT) return fail(COLUMN_TYPE_ERROR);
    return s.column_text(0);
  };
  Result<std::string> text;
  if (index) {
    // An index beyond the largest SQLite integer names no element either.
    std::int64_t i = *index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         ? std::numeric_limits<std::int64_t>::max()
                         : static_cast<std::int64_t>(*index);
    text = query_one(conn, SQL_ASSET_LOCAL_IMAGE, read_text, i, asset_id);
  } else {
    text = query_one(conn, SQL_ASSET_MEDIA_LOCAL_PATH, read_text, asset_id);
  }
  if (!text) return fail(text.error());
  return check_managed_file(conn, fs::path(*text));
}

ByteReader fd_byte_reader(int fd) {
  return [fd](std::span<std::byte> buffer) -> Result<std::size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(errno_error(errno));
    }
  };
}

Result<fs::path> new_temp_file_path(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(fs_error(ec));
  std::string name = base::new_uuid_text();
  name += '.';
  name += TEMP_FILE_EXTENSION;
  return canonical / name;
}

fs::path temp_path_for(const fs::path& target) { return fs::path(target).replace_extension(TEMP_FILE_EXTENSION); }

bool is_temp_name(std::string_view name) {
  auto is_uuid = [](std::string_view text) {
    auto parsed = base::parse_uuid(text);
    return parsed && parsed->text() == text;
  };
  if (name.starts_with(FRAME_RUN_PREFIX)) return is_uuid(name.substr(FRAME_RUN_PREFIX.size()));
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || name.substr(dot + 1) != TEMP_FILE_EXTENSION) return false;
  return is_uuid(name.substr(0, dot));
}

namespace {

int sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  return rc == 0 ? 0 : err;
}

Result<void> sync_result(const fs::path& path, int err) {
  if (err == 0) return {};
  return fail(errno_error(err).context("Cannot sync " + path.string()));
}

}  // namespace

Result<void> sync_file(const fs::path& path) { return sync_result(path, sync_path(path, O_RDONLY)); }

Result<void> sync_folder(const fs::path& folder) {
  const int err = sync_path(folder, O_RDONLY | O_DIRECTORY);
  return sync_result(folder, err == EINVAL || err == ENOTSUP ? 0 : err);
}

int publish_temp_file_errno(const fs::path& temp, const fs::path& target) {
  if (int err = sync_path(temp, O_RDONLY); err != 0) return err;
  // No replacing: random names never clash, and should one, the existing
  // file stays and this one is reported.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    // Some file systems (network shares) take no rename flags: a plain rename
    // after a look, the names being random.
    if (err != EINVAL && err != ENOSYS) return err;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return EEXIST;
    if (::rename(temp.c_str(), target.c_str()) != 0) return errno;
  }
  const int err = sync_path(target.parent_path(), O_RDONLY | O_DIRECTORY);
  // Some file systems (network shares, FUSE) cannot sync a folder; the file
  // itself is synced, which is all they offer.
  return err == EINVAL || err == ENOTSUP ? 0 : err;
}

Result<void> publish_temp_file(const fs::path& temp, const fs::path& target) {
  if (int err = publish_temp_file_errno(temp, target); err != 0) {
    return fail(errno_error(err).context("Cannot move a file into the cache"));
  }
  return {};
}

std::size_t remove_stale_temp_files(const fs::path& folder, std::chrono::seconds age) {
  std::size_t removed = 0;
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_temp_name(name)) continue;
    std::error_code e2;
    const fs::file_status st = it->symlink_status(e2);
    if (e2 || fs::is_symlink(st)) continue;
    const bool folder_entry = name.starts_with(FRAME_RUN_PREFIX);
    if (folder_entry ? !fs::is_directory(st) : !fs::is_regular_file(st)) continue;
    const auto written = fs::last_write_time(it->path(), e2);
    if (e2 || now - written < age) continue;
    if (folder_entry) {
      if (fs::remove_all(it->path(), e2) != static_cast<std::uintmax_t>(-1) && !e2) ++removed;
    } else if (fs::remove(it->path(), e2) && !e2) {
      ++removed;
    }
  }
  return removed;
}

namespace {

// Every path a row holds: what asset_files lists, cached covers, the clean-up
// queue, and the frames of any checkpoint (whether or not its job is left).
constexpr std::string_view SQL_NAMED_CACHE_PATHS = R"sql(
SELECT path FROM asset_files
UNION SELECT path FROM cached_covers
UNION SELECT path FROM pending_file_cleanup
UNION SELECT f.value FROM checkpoints c, json_each(iif(json_valid(c.data), c.data, '{}'), '$.frames') f
WHERE f.type='text'
)sql";
constexpr std::string_view SQL_CACHE_ROOT_PATHS = "SELECT path FROM cache_roots";

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// <uuid>.<media extension>, exactly as new_managed_file_path makes it.
bool is_managed_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos || !is_media_extension(name.substr(dot + 1))) return false;
  auto parsed = base::parse_uuid(name.substr(0, dot));
  return parsed && parsed->text() == name.substr(0, dot);
}

// Removes the regular files under a managed name directly inside `folder`
// that `named` (lower-cased full paths) does not hold and that were last
// written more than `age` ago.
std::size_t remove_unnamed_managed_files(const fs::path& folder, const std::unordered_set<std::string>& named,
                                         std::chrono::seconds age) {
  std::size_t removed = 0;
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!is_managed_name(name)) continue;
    std::error_code e2;
    const fs::file_status st = it->symlink_status(e2);
    if (e2 || !fs::is_regular_file(st)) continue;
    if (named.contains(ascii_lower(it->path().native()))) continue;
    const auto written = fs::last_write_time(it->path(), e2);
    if (e2 || now - written < age) continue;
    if (fs::remove(it->path(), e2) && !e2) ++removed;
  }
  return removed;
}

}  // namespace

Result<std::size_t> remove_stale_temp_files_in_caches(sqlite3* conn, std::chrono::seconds age) {
  auto roots = query_list(conn, SQL_CACHE_ROOT_PATHS, [](const Statement& s) { return s.column_text(0); });
  if (!roots) return fail(roots.error());
  auto paths = query_list(conn, SQL_NAMED_CACHE_PATHS, [](const Statement& s) { return s.column_text(0); });
  if (!paths) return fail(paths.error());
  std::unordered_set<std::string> named;
  for (std::string& path : *paths) named.insert(ascii_lower(std::move(path)));

  std::size_t removed = 0;
  for (const std::string& root : *roots) {
    // Rows hold canonical paths; a root spelt through a link is compared in
    // the same form.
    std::error_code ec;
    fs::path folder = fs::canonical(fs::path(root), ec);
    if (ec) continue;
    removed += remove_stale_temp_files(folder, age);
    removed += remove_unnamed_managed_files(folder, named, age);
  }
  return removed;
}

Result<fs::path> stream_to_managed_file(const ByteReader& reader, const fs::path& folder, std::string_view ext,
                                        std::uint64_t limit) {
  auto target = new_managed_file_path(folder, ext);
  if (!target) return target;
  const fs::path temp = temp_path_for(*target);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(errno_error(errno));

  // Reading one byte past the limit is how an over-long stream is noticed.
  const bool unbounded = limit == std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t max_read = unbounded ? limit : limit + 1;
  std::uint64_t copied = 0;
  bool ok = true;
  std::array<std::byte, 64 * 1024> buffer;
  while (unbounded || copied < max_read) {
    std::size_t want = buffer.size();
    if (!unbounded && max_read - copied < want) want = static_cast<std::size_t>(max_read - copied);
    Result<std::size_t> got = reader(std::span<std::byte>(buffer.data(), want));
    if (!got) {
      ok = false;
      break;
    }
    if (*got == 0) break;
    if (*got > want) {  // a reader that overstates its count is broken
      ok = false;
      break;
    }
    std::size_t written = 0;
    while (written < *got) {
      ssize_t n = ::write(fd, buffer.data() + written, *got - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    if (!ok) break;
    copied += *got;
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;

  std::error_code ec;
  if (ok && copied >= 1 && copied <= limit) {
    if (auto r = publish_temp_file(temp, *target); !r) {
      // When the rename happened and only the folder sync failed, the file is
      // under its final name; it is not handed out, so it goes too.
      if (!fs::remove(temp, ec)) fs::remove(*target, ec);
      return fail(r.error());
    }
    return target;
  }

  fs::remove(temp, ec);
  if (ec) return fail(fs_error(ec));
  return fail("Invalid stream length");
}

}  // namespace vantrel::db
