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

#include <chrono>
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

// Copies `reader` into a new managed file of `folder` and returns its path.
// The bytes go to a temporary name first (exclusive creation), which is synced
// and renamed to the final name only once the copy is complete, so a process
// killed half-way leaves no short file under a managed name. At most limit + 1
// bytes are read (no bound when `limit` is the largest 64-bit value). An empty
// stream, one longer than `limit` or a failing copy leaves no file and fails
// with "Invalid stream length" (or with the file system's error when the
// partial file cannot be deleted). Needs no database and runs without the lock.
Result<std::filesystem::path> stream_to_managed_file(const ByteReader& reader, const std::filesystem::path& folder,
                                                     std::string_view ext, std::uint64_t limit);

// Temporary names. Every file enters a cache folder under a temporary name and
// gets its managed name by a rename once it is complete and synced; a crash
// leaves only temporary names, which start-up removes once they are old
// enough that no running program can still be writing them.
//
//   <uuid>.part              a file being written (downloads, copies, audio)
//   FRAME_RUN_PREFIX<uuid>   a folder holding the frames of one extraction
inline constexpr std::string_view TEMP_FILE_EXTENSION = "part";
inline constexpr std::string_view FRAME_RUN_PREFIX = ".frames-";
// Temporary names, and managed names no row holds, younger than this are
// left alone at start-up: a second running program may still be writing them
// or about to commit the row that names them. Longer than any single step of
// this program that keeps such a file (a download request, a conversion, an
// extraction).
inline constexpr std::chrono::seconds STALE_TEMP_AGE{600};

// The canonical `folder` joined with a fresh <uuid>.part.
Result<std::filesystem::path> new_temp_file_path(const std::filesystem::path& folder);

// The temporary name of a new managed file: `target` with the extension
// "part" (the same UUID).
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// True for a name this program gives a temporary file or folder (above).
bool is_temp_name(std::string_view file_name);

// Flushes a file's data, or a folder's entries, to the disk.
Result<void> sync_file(const std::filesystem::path& path);
Result<void> sync_folder(const std::filesystem::path& folder);

// Gives a finished temporary file its final name: syncs the file, renames it
// to `target` (never replacing an existing file) and syncs the folder, so the
// row that names `target` can be committed without a power cut leaving it
// pointing at a short or missing file.
Result<void> publish_temp_file(const std::filesystem::path& temp, const std::filesystem::path& target);
// The same, returning 0 or the errno of the step that failed (for callers that
// tell a full or read-only disk from other failures).
int publish_temp_file_errno(const std::filesystem::path& temp, const std::filesystem::path& target);

// Removes the temporary files and folders (is_temp_name) directly inside
// `folder` that were last written more than `age` ago; returns how many.
// Entries that cannot be read or removed are passed over.
std::size_t remove_stale_temp_files(const std::filesystem::path& folder,
                                    std::chrono::seconds age = STALE_TEMP_AGE);

// The start-up sweep of every registered cache root: the stale temporary
// names above, and the files under a managed name (<uuid>.<media extension>,
// the UUID in its lower-case form) that no row names, last written more than
// `age` ago. A row names a file when an asset, a work's media, an OCR block,
// a cached cover, a job's checkpoint or the clean-up queue holds its path
// (letters compared without regard to ASCII case). Links, folders under file
// names and every other name (a file the user put there) are left alone.
// Returns how many entries were removed. The caller holds the database lock.
Result<std::size_t> remove_stale_temp_files_in_caches(sqlite3* conn, std::chrono::seconds age = STALE_TEMP_AGE);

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
