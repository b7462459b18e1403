// The helpers of the two page commands that need no window: the current
// media cache folder and the back-end half of `read_media`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/settings.h"
#include "db/state.h"

namespace vantrel::main {

// The largest file `read_media` hands to the page (50 MiB).
inline constexpr std::uint64_t READ_MEDIA_LIMIT = 52428800;

// The current media cache folder (setting `cache`), read under the database
// lock. "Cache unavailable" when the setting is absent; "Database unavailable"
// when the lock is broken.
using db::media_cache_dir;

// The bytes of the managed file `path`. The path is checked under the lock;
// the file is then opened once without following links and read unlocked.
// A file larger than READ_MEDIA_LIMIT fails with "File exceeds IPC limit" and
// is never read into memory; exactly READ_MEDIA_LIMIT bytes pass.
Result<std::vector<std::uint8_t>> read_media_task(db::AppState& state, std::string_view path);

// The fast half of `read_media`: the managed file `path`, checked exactly as
// read_media_task checks it (managed, opened without links, a regular file of
// at most READ_MEDIA_LIMIT bytes, with the same errors), but not read. The
// page then fetches the bytes from the local-asset server, which serves only
// files admitted this way or by the snapshot and checks them again.
struct MediaLink {
  std::filesystem::path path;  // canonical, as stored
  std::uint64_t size = 0;
};
Result<MediaLink> read_media_link_task(db::AppState& state, std::string_view path);

}  // namespace vantrel::main
