// Opening the library database file.
//
// The data root and the database hold personal data and a protected secret,
// so a data root made here is private to the user (0700) and a new database
// file is readable by its owner only (0600); SQLite gives its -wal and -shm
// files the database file's mode.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "db/state.h"

namespace vantrel::db {

inline constexpr const char* DATABASE_FILE_NAME = "vantrel.sqlite3";
inline constexpr int DATABASE_BUSY_TIMEOUT_MS = 5000;
// The connection keeps up to 128 MiB of pages cached; the cache grows only as
// pages are read. Searching a library of 100k transcribed assets (850 MB)
// with words of every frequency touched about 70 MiB of pages: with 64 MiB
// each search read some 200 pages again. It does not map the file: a fresh
// mapping takes a page fault for every page it first touches, which made the
// first search after a start several times slower than reading the same
// pages, and under memory pressure evicted pages cost warm searches up to a
// second.
inline constexpr const char* DATABASE_CACHE_PRAGMA = "PRAGMA cache_size=-131072";

// Creates `folder` with every missing parent; folders made here get mode
// 0700. An existing folder is fine and keeps its mode.
Result<void> create_private_dir(const std::filesystem::path& folder);

// Opens the database file at `path` (usually the data root joined with
// DATABASE_FILE_NAME): creates the parent folders (0700) and the file (0600)
// when missing, then opens it read-write with URI file names, without
// SQLite's per-connection mutex (the Database mutex serialises all use), with
// extended result codes, a busy time-out of 5000 ms and a 128 MiB page cache. A path that is not valid UTF-8 is refused.
Result<Connection> open_database(const std::filesystem::path& path);

}  // namespace vantrel::db
