// The media cache folder lookup and the bytes half of `read_media`.
//
// read_media checks the path under the database lock and reads it after the
// lock is released, so the file that is read must be the file that was
// checked: it is opened once, without following a link at any component, and
// every later decision (regular file, size) is made on that descriptor.
#include "main/command_layer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "db/managed_files.h"
#include "db/settings.h"
#include "platform/files.h"

namespace vantrel::main {
namespace fs = std::filesystem;

namespace {

struct CheckedFile {
  fs::path path;
  platform::RegularFile file;
};

// The managed-file check under the lock, then one open without links and the
// size limit on that descriptor.
Result<CheckedFile> open_checked(db::AppState& state, std::string_view path) {
  fs::path checked;
  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    auto canonical = db::check_managed_file(guard->conn(), fs::path(std::string(path)));
    if (!canonical) return fail(canonical.error());
    checked = std::move(*canonical);
  }

  auto file = platform::open_regular_file(checked, platform::LinkRule::NoneAnywhere);
  if (!file) {
    if (file.error().not_regular()) return fail("Outside cache");
    return fail(platform::errno_error(file.error().err));
  }
  if (static_cast<std::uint64_t>(file->info.st_size) > READ_MEDIA_LIMIT) return fail("File exceeds IPC limit");
  return CheckedFile{std::move(checked), std::move(*file)};
}

}  // namespace

Result<MediaLink> read_media_link_task(db::AppState& state, std::string_view path) {
  auto checked = open_checked(state, path);
  if (!checked) return fail(checked.error());
  return MediaLink{std::move(checked->path), static_cast<std::uint64_t>(checked->file.info.st_size)};
}

Result<std::vector<std::uint8_t>> read_media_task(db::AppState& state, std::string_view path) {
  auto checked = open_checked(state, path);
  if (!checked) return fail(checked.error());
  auto* file = &checked->file;
  const struct stat& st = file->info;

  // The file may grow between fstat and the read: read at most one byte past
  // the limit so such a file is refused without being read whole.
  std::vector<std::uint8_t> bytes;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t total = 0;
  for (;;) {
    if (total == bytes.size()) {
      if (bytes.size() > READ_MEDIA_LIMIT) break;
      std::size_t grown = std::min<std::size_t>(bytes.size() * 2, READ_MEDIA_LIMIT + 1);
      bytes.resize(grown);
    }
    ssize_t n = ::read(file->fd.get(), bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::errno_error(errno));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > READ_MEDIA_LIMIT) return fail("File exceeds IPC limit");
  bytes.resize(total);
  return bytes;
}

}  // namespace vantrel::main
