// The current media cache folder as the features that write into it read it:
// on the caller's locked connection, so a caller that already holds the lock
// for its other reads does not take it twice.
#pragma once

#include <sqlite3.h>

#include <filesystem>

#include "base/error.h"

namespace vantrel::media {

inline constexpr const char* CACHE_UNAVAILABLE = "Cache unavailable";

// The setting `cache` as a path; CACHE_UNAVAILABLE when it is absent. The
// caller holds the database lock.
Result<std::filesystem::path> read_cache_dir(sqlite3* conn);

}  // namespace vantrel::media
