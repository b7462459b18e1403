// Media files that the program itself placed in a media cache folder.
//
// Every media file the back end writes lives directly inside a registered
// cache root (a row of `cache_roots`) under the name <uuid>.<ext>, the UUID in
// lower-case hyphenated form and the extension one of twelve lower-case media
// extensions. Paths of such files travel through the database and the page as
// text and come back as arguments, so every read, reveal, copy or deletion of a
// path first passes check_managed_file, which accepts only the stored canonical
// form of a real regular file directly inside a registered root.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace vantrel::db {

// True for the twelve media extensions (without the dot), compared byte for
// byte: mp4 mov m4v mkv mp3 wav m4a jpg png jpeg webm webp.
bool is_media_extension(std::string_view ext);

// The canonical path of the managed file that `path` names, or the first
// failed check: "Invalid path", "Invalid filename", the UUID parser's error,
// "Invalid managed file", the file system's error, "Outside cache", or the
// database's no-row error when the parent is not a registered cache root.
// Runs one query on `conn`: the caller holds the database lock.
Result<std::filesystem::path> check_managed_file(sqlite3* conn, const std::filesystem::path& path);

// The canonical `folder` joined with a fresh <uuid>.<ext>. Creates nothing.
// Fails with "Unsupported file type" for an extension outside the list, or
// with the file system's error when the folder cannot be resolved.
Result<std::filesystem::path> new_managed_file_path(const std::filesystem::path& folder, std::string_view ext);

// The checked path of an asset's media file: with an index, that element of
// the document's `localImages`; without, its `mediaLocalPath`. An unknown
// asset gives the no-row error, a missing value the column-type error. The
// caller holds the database lock.
Result<std::filesystem::path> asset_media_path(sqlite3* conn, std::string_view asset_id,
                                               std::optional<std::uint64_t> index);

// Reads up to buffer.size() bytes into `buffer`; returns how many, 0 at the end
// of the stream, or an error.
using ByteReader = std::function<Result<std::size_t>(std::span<std::byte> buffer)>;

// A ByteReader over an open file descriptor (which it does not close).
ByteReader fd_byte_reader(int fd);

// Copies `reader` into a new managed file of `folder` (exclusive creation) and
// returns its path. At most limit + 1 bytes are read (no bound when `limit` is
// the largest 64-bit value). An empty stream, one longer than `limit` or a
// failing copy leaves no file and fails with "Invalid stream length" (or with
// the file system's error when the partial file cannot be deleted). Needs no
// database and runs without the lock.
Result<std::filesystem::path> stream_to_managed_file(const ByteReader& reader, const std::filesystem::path& folder,
                                                     std::string_view ext, std::uint64_t limit);

// Deletes its file when dropped, ignoring every failure. take() hands the path
// over (and stops the deletion).
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& other) noexcept : path_(other.take()) {}
  TempFileGuard& operator=(TempFileGuard&& other) noexcept {
    if (this != &other) {
      remove_now();
      path_ = other.take();
    }
    return *this;
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() { remove_now(); }

  const std::filesystem::path& path() const { return path_; }

  // Returns the path and leaves the guard holding an empty one.
  std::filesystem::path take() noexcept {
    std::filesystem::path out = std::move(path_);
    path_.clear();
    return out;
  }

 private:
  void remove_now() noexcept {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    path_.clear();
  }
  std::filesystem::path path_;
};

}  // namespace vantrel::db
