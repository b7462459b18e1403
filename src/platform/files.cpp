/*
 * Opens regular files for reading under a rule for symbolic links, and swaps whole files into
 * place. An open is judged on the descriptor, so a change of the path afterwards cannot alter the
 * verdict. The byte and copy variants hand a filler to the FileFiller form of replace_file, which
 * runs create, fill, fsync, close and rename in that order and returns the first error.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/uuid.h"

namespace vantrel::platform {

namespace fs = std::filesystem;

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

AppError errno_error(int err) { return AppError(std::error_code(err, std::generic_category()).message()); }

namespace {

constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

bool is_own_canonical_form(const fs::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  // realpath gives null when it cannot resolve the path, which counts as not canonical. The test
  // compares text, so a relative path fails it too.
  const bool canonical = real != nullptr && path.native() == real;
  std::free(real);
  return canonical;
}

int open_under_rule(const fs::path& path, LinkRule rule) {
  switch (rule) {
    case LinkRule::Follow:
      return ::open(path.c_str(), READ_FLAGS);
    case LinkRule::NoneAtEnd:
      return ::open(path.c_str(), READ_FLAGS | O_NOFOLLOW);
    case LinkRule::NoneAnywhere:
      break;
  }
  open_how how{};
  how.flags = READ_FLAGS | O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  // Other errors, such as ELOOP for a link, are the verdict itself and must not reach the
  // fallback.
  if (errno != ENOSYS && errno != EPERM) return -1;
  // No openat2 here: a link in a folder above shows as a canonical form that
  // differs from the path; the last component is refused by O_NOFOLLOW.
  if (!is_own_canonical_form(path)) {
    errno = ELOOP;
    return -1;
  }
  return ::open(path.c_str(), READ_FLAGS | O_NOFOLLOW);
}

}  // namespace

std::expected<RegularFile, OpenFailure> open_regular_file(const fs::path& path, LinkRule rule) {
  RegularFile file;
  file.fd.reset(open_under_rule(path, rule));
  // errno still belongs to the open: the fresh descriptor held nothing, so reset made no close
  // call.
  if (!file.fd.valid()) return std::unexpected(OpenFailure{errno});
  if (::fstat(file.fd.get(), &file.info) != 0) return std::unexpected(OpenFailure{errno});
  // A folder opens read-only without error and is turned away here.
  if (!S_ISREG(file.info.st_mode)) return std::unexpected(OpenFailure{0});
  // Regular files ignore O_NONBLOCK, but readers should see ordinary reads.
  const int flags = ::fcntl(file.fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

fs::path temp_sibling(const fs::path& destination) {
  return destination.parent_path() /
         (std::string(TEMP_FILE_PREFIX) + base::new_uuid_text() + std::string(TEMP_FILE_SUFFIX));
}

Result<void> write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    // write may take less than asked: of 10 bytes with 4 taken, the next round starts at offset 4
    // with 6 left.
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> replace_file(const fs::path& destination, const FileFiller& fill, mode_t mode) {
  const fs::path temp = temp_sibling(destination);
  FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  // O_EXCL makes an existing name an error, and returning here leaves that other file in place.
  if (!fd.valid()) return fail(errno_error(errno));
  Result<void> filled = fill(fd.get());
  // Data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (filled && ::fsync(fd.get()) != 0) filled = fail(errno_error(errno));
  // close stands first so that it runs even after a failed fill; release keeps the destructor from
  // closing the same number again.
  if (::close(fd.release()) != 0 && filled) filled = fail(errno_error(errno));
  if (filled && ::rename(temp.c_str(), destination.c_str()) != 0) filled = fail(errno_error(errno));
  if (!filled) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return filled;
}

Result<void> replace_file(const fs::path& destination, std::string_view bytes, mode_t mode) {
  return replace_file(destination, [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); }, mode);
}

Result<void> replace_file_with_copy(const fs::path& source, const fs::path& destination, mode_t mode) {
  // Opening the source first means a missing one fails before a temporary file exists.
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(errno_error(errno));
  return replace_file(
      destination,
      [&](int out) -> Result<void> {
        std::array<char, 65536> buf;
        for (;;) {
          const ssize_t n = ::read(in.get(), buf.data(), buf.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error(errno));
          }
          if (n == 0) return {};
          if (auto w = write_all(out, buf.data(), static_cast<std::size_t>(n)); !w) return w;
        }
      },
      mode);
}

}  // namespace vantrel::platform
