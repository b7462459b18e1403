// The media cache folder lookup and the bytes half of `read_media`.
//
// read_media checks the path under the database lock and reads it after the
// lock is released, so the file that is read must be the file that was
// checked: it is opened once, without following a link at any component, and
// every later decision (regular file, size) is made on that descriptor.
#include "main/command_layer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "db/managed_files.h"
#include "db/settings.h"

namespace vantrel::main {
namespace fs = std::filesystem;

namespace {

AppError errno_error(int err) { return AppError(std::error_code(err, std::generic_category()).message()); }

// Closes a descriptor when dropped.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` read-only refusing a link at any component (openat2 with
// RESOLVE_NO_SYMLINKS); where the kernel lacks openat2 the last component is
// still opened with O_NOFOLLOW. O_NONBLOCK keeps a FIFO swapped in after the
// check from blocking the worker; it changes nothing for a regular file.
int open_no_links(const fs::path& path) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  if (errno != ENOSYS && errno != EPERM) return -1;
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

}  // namespace

Result<std::vector<std::uint8_t>> read_media_task(db::AppState& state, std::string_view path) {
  fs::path checked;
  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    auto canonical = db::check_managed_file(guard->conn(), fs::path(std::string(path)));
    if (!canonical) return fail(canonical.error());
    checked = std::move(*canonical);
  }

  FdCloser file{open_no_links(checked)};
  if (file.fd < 0) return fail(errno_error(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail(errno_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("Outside cache");
  if (static_cast<std::uint64_t>(st.st_size) > READ_MEDIA_LIMIT) return fail("File exceeds IPC limit");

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
    ssize_t n = ::read(file.fd, bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > READ_MEDIA_LIMIT) return fail("File exceeds IPC limit");
  bytes.resize(total);
  return bytes;
}

}  // namespace vantrel::main
