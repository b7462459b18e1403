// File helpers every module shares: a descriptor owner, opening a regular
// file for reading under a rule for symbolic links, and replacing a file
// through a temporary sibling so a failure never leaves a half-written file
// under the final name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vantrel::platform {

// Owns one file descriptor; closes it when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the one held and holds `fd`.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// The text of an error number ("No such file or directory").
AppError errno_error(int err);

// How open_regular_file treats symbolic links in the path.
enum class LinkRule {
  // No link at any component: openat2 with RESOLVE_NO_SYMLINKS. Where the
  // kernel has no openat2 (ENOSYS) or a container filter refuses it (EPERM),
  // the path must be its own canonical form and its last component is opened
  // with O_NOFOLLOW, which refuses the same paths.
  NoneAnywhere,
  // The last component must not be a link (O_NOFOLLOW); folders above it may.
  NoneAtEnd,
  // Links are followed (a path the user picked in a dialog).
  Follow,
};

struct RegularFile {
  FileDescriptor fd;
  struct stat info {};  // fstat of the open descriptor
};

// Why open_regular_file failed: the error number of the open or fstat, or
// zero when the path names something other than a regular file.
struct OpenFailure {
  int err = 0;
  bool not_regular() const { return err == 0; }
};

// Opens `path` read-only and checks on the open descriptor that it is a
// regular file. The open does not block (a FIFO or device put in the file's
// place cannot hang the caller); the descriptor reads normally afterwards.
std::expected<RegularFile, OpenFailure> open_regular_file(const std::filesystem::path& path, LinkRule rule);

// The temporary names replace_file uses: a hidden sibling of the destination,
// ".vantrel-<uuid>.part".
inline constexpr std::string_view TEMP_FILE_PREFIX = ".vantrel-";
inline constexpr std::string_view TEMP_FILE_SUFFIX = ".part";
std::filesystem::path temp_sibling(const std::filesystem::path& destination);

// Creates a new temporary sibling of `destination` exclusively (mode `mode`
// before the umask), lets `fill` write it, syncs it and renames it over
// `destination`. The temporary file is removed on any failure. Errors carry
// the error number's text.
using FileFiller = std::function<Result<void>(int fd)>;
Result<void> replace_file(const std::filesystem::path& destination, const FileFiller& fill, mode_t mode = 0666);

// replace_file with `bytes` as the whole content.
Result<void> replace_file(const std::filesystem::path& destination, std::string_view bytes, mode_t mode = 0666);

// replace_file with a copy of the file at `source` (links followed).
Result<void> replace_file_with_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    mode_t mode = 0666);

// Writes all of `size` bytes at `data`, retrying on EINTR.
Result<void> write_all(int fd, const void* data, std::size_t size);

}  // namespace vantrel::platform
