// Hot-folder scanning and import. Lock discipline: the database lock is taken
// only around statements, the scan-memory lock only around memory steps, and
// a scan never holds both; set/clear take the memory lock while their caller
// holds the database lock. Hashing and copying run with neither.
#include "hotfolder/hot_folder.h"
#include "base/ascii.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/sha256.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "db/asset_store.h"
#include "db/managed_files.h"
#include "db/settings.h"
#include "db/sql.h"
#include "platform/files.h"

namespace vantrel::hotfolder {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_BLOCK = 65536;
constexpr std::string_view SQL_CACHE_ROOTS = "SELECT path FROM cache_roots";
constexpr std::string_view SQL_CLEAR_HOT_FOLDER = "DELETE FROM settings WHERE key='hotFolder'";
constexpr std::string_view SQL_RECORD_FINGERPRINT = "INSERT OR IGNORE INTO hot_folder_imports VALUES(?,?)";
constexpr std::string_view SQL_INSERT_HOT_MEDIA = "INSERT OR IGNORE INTO media VALUES('wechat_channels',?,0,?)";
constexpr std::string_view SQL_SET_CONTENT_HASH =
    "UPDATE assets SET content_hash=? WHERE platform='wechat_channels' AND work_id=?";

AppError os_error(std::string_view what, int err) {
  return AppError(std::string(what) + ": " + std::system_category().message(err));
}

// What the scans remember of a file, keyed by its path. `size` and
// `mtime_ms` are what the last look saw; a change of either starts over.
struct Seen {
  enum class State {
    Looked,      // seen once at `since`; settled when unchanged a settle time later
    Done,        // imported, or its content was known
    Failed,      // hashing, copy or import failed at `since`
    Unverified,  // the copy did not match the fingerprint; waits until `retry_at`
  };
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  State state = State::Looked;
  std::int64_t since = 0;              // clock time of the look or failure
  std::uint64_t imports_before = 0;    // Failed: successful imports counted at the failure
  std::int64_t retry_at = 0;           // Unverified
  std::int64_t backoff_ms = 0;         // Unverified: the wait that led to retry_at
};

struct ScanMemory {
  std::mutex mutex;
  std::string folder;
  std::unordered_map<std::string, Seen> files;
  std::uint64_t imports = 0;  // successful imports of this process
};

ScanMemory& memory() {
  static ScanMemory m;
  return m;
}

void reset_memory(std::string folder) {
  auto& m = memory();
  std::lock_guard lock(m.mutex);
  m.folder = std::move(folder);
  m.files.clear();
}


std::int64_t mtime_ms_of(const struct stat& st) { return filetime_to_unix_ms(st.st_mtim); }

Result<std::string> hash_fd(int fd, std::uint64_t limit) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(os_error("Cannot read file", errno));
  base::Sha256 sha;
  std::array<std::uint8_t, READ_BLOCK> buf;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("Cannot read file", errno));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) return fail("File too large");
    sha.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
  }
  if (total == 0) return fail("Empty file");
  return sha.finish_hex();
}

// The file itself, not a link in its place; opened without blocking, so a
// FIFO swapped in after the listing cannot hang the scan.
Result<platform::RegularFile> open_listed_file(const fs::path& path) {
  auto file = platform::open_regular_file(path, platform::LinkRule::NoneAtEnd);
  if (!file) return fail(os_error("Cannot open file", file.error().not_regular() ? EINVAL : file.error().err));
  return std::move(*file);
}

bool is_regular_folder(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether some process holds the file open for writing. The kernel refuses a
// read lease (EAGAIN) while any descriptor of the file is open for writing;
// one granted is given back at once, so a writer opening the file meanwhile
// waits no longer than these calls.
enum class Writers { None, Some, Unknown };

Writers lease_writers(int fd, const std::function<void()>& while_leased) {
  // A writer that opens the file while the lease is held makes the kernel
  // signal the lease's holder, this process; the default signal (SIGIO)
  // would end it. SIGURG is ignored unless a handler is installed.
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return Writers::Unknown;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    if (while_leased) while_leased();
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return Writers::None;
  }
  // EACCES: the file belongs to another user (a lease needs its owner);
  // EINVAL: a file system without leases (network shares, FUSE) or leases
  // switched off.
  return errno == EAGAIN ? Writers::Some : Writers::Unknown;
}

bool held_for_writing(int fd, const struct stat& file, const std::function<void()>& while_leased) {
  switch (lease_writers(fd, while_leased)) {
    case Writers::None: return false;
    case Writers::Some: return true;
    case Writers::Unknown: return visible_writer(file);
  }
  return false;
}

struct SettledFile {
  std::string fingerprint;
  std::string kind;
  std::string title;
  fs::path copy;
};

// Records one copied file; false when its content was imported before.
Result<bool> import_hot_folder_file(db::AppState& state, const SettledFile& file) {
  auto guard = db::lock_database(state);
  if (!guard) return fail(guard.error());
  sqlite3* conn = guard->conn();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(tx.error());

  auto inserted = db::execute(conn, SQL_RECORD_FINGERPRINT, file.fingerprint, base::now_rfc3339());
  if (!inserted) return fail(inserted.error());
  if (*inserted == 0) {
    if (auto r = tx->commit(); !r) return fail(r.error());
    return false;
  }
  const std::string work_id = file.fingerprint.substr(0, 32);
  const nlohmann::json doc = {{"id", base::new_uuid_text()},
                              {"collectionId", COLLECTION_ID},
                              {"collectionName", COLLECTION_NAME},
                              {"workId", work_id},
                              {"platform", "wechat_channels"},
                              {"isPublicWork", false},
                              {"contentType", file.kind},
                              {"captureLayer", "L3_LOCAL_IMPORT"},
                              {"sourceScene", "hot_folder"},
                              {"title", file.title}};
  if (auto r = db::save_asset(conn, doc); !r) return fail(r.error());
  if (auto r = db::execute(conn, SQL_INSERT_HOT_MEDIA, work_id, file.copy.string()); !r) return fail(r.error());
  if (auto r = db::execute(conn, SQL_SET_CONTENT_HASH, file.fingerprint, work_id); !r) return fail(r.error());
  if (auto r = tx->commit(); !r) return fail(r.error());
  return true;
}

std::string title_of(const fs::path& name) {
  const std::string stem = name.stem().native();
  const std::string_view trimmed = base::trim_white_space(stem);
  return trimmed.empty() ? std::string("视频号素材") : std::string(trimmed);
}

enum class FileOutcome {
  Imported,
  Known,       // its content was imported before
  Failed,      // hashing, copy or import failed
  Changing,    // not the file that was listed, or it changed while read
  Unverified,  // the copy does not hold what was fingerprinted
};

// Fingerprints, copies, verifies and imports one listed, settled file. `listed` is the
// lstat of the listing.
Result<FileOutcome> take_file(db::AppState& state, const fs::path& path, const struct stat& listed,
                              std::string_view kind, const std::string& ext, const fs::path& cache,
                              const ScanOptions& options) {
  const std::uint64_t limit = options.max_file_bytes;
  auto file = platform::open_regular_file(path, platform::LinkRule::NoneAtEnd);
  if (!file && !file.error().not_regular()) return FileOutcome::Failed;
  // Replaced since the listing: look again next time.
  if (!file) return FileOutcome::Changing;
  const platform::FileDescriptor& fd = file->fd;
  const struct stat& st = file->info;
  std::function<void()> while_leased;
  if (options.while_leased) while_leased = [&] { options.while_leased(path); };
  if (st.st_dev != listed.st_dev || st.st_ino != listed.st_ino || st.st_size != listed.st_size ||
      mtime_ms_of(st) != mtime_ms_of(listed)) {
    return FileOutcome::Changing;  // replaced or changing since the listing
  }
  // Still open for writing: a copy that paused for longer than the settle
  // time is not finished however long it has held still.
  if (held_for_writing(fd.get(), st, while_leased)) return FileOutcome::Changing;

  auto fingerprint = hash_fd(fd.get(), limit);
  if (!fingerprint) return FileOutcome::Failed;

  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    auto seen = db::hot_folder_fingerprint_seen(guard->conn(), *fingerprint);
    if (!seen) return fail(seen.error());
    if (*seen) return FileOutcome::Known;
  }

  if (options.before_copy) options.before_copy(path);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return FileOutcome::Failed;
  auto copied = db::stream_to_managed_file(db::fd_byte_reader(fd.get()), cache, ext, limit);
  if (!copied) return FileOutcome::Failed;
  db::TempFileGuard copy(*copied);

  // The source must not have changed while it was copied...
  struct stat after {};
  if (::lstat(path.c_str(), &after) != 0 || S_ISLNK(after.st_mode) || after.st_dev != listed.st_dev ||
      after.st_ino != listed.st_ino || after.st_size != listed.st_size ||
      mtime_ms_of(after) != mtime_ms_of(listed)) {
    return FileOutcome::Changing;
  }
  // ...nor be opened for writing again in the meantime...
  if (held_for_writing(fd.get(), st, while_leased)) return FileOutcome::Changing;
  // ...and the copy must hold exactly what was fingerprinted.
  auto copy_print = hash_hot_folder_file(copy.path(), limit);
  if (!copy_print || *copy_print != *fingerprint) return FileOutcome::Unverified;

  auto imported = import_hot_folder_file(state, {*fingerprint, std::string(kind), title_of(path.filename()), copy.path()});
  if (!imported) return FileOutcome::Failed;
  if (!*imported) return FileOutcome::Known;  // another scan imported it first; our copy goes
  copy.take();
  return FileOutcome::Imported;
}

}  // namespace

// Each open descriptor of the same file, among the processes this user may
// look at, checked for a write mode in /proc ("flags:" of its fdinfo, octal).
bool visible_writer(const struct stat& file) {
  std::error_code ec;
  for (fs::directory_iterator procs("/proc", ec), end; !ec && procs != end; procs.increment(ec)) {
    const std::string pid = procs->path().filename().native();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e2;
    for (fs::directory_iterator fds(procs->path() / "fd", e2); !e2 && fds != end; fds.increment(e2)) {
      // What the descriptor leads to, from the kernel's own record: never a
      // round trip to a file server, which could hang on a share that is gone.
      struct statx target {};
      if (::statx(AT_FDCWD, fds->path().c_str(), AT_STATX_DONT_SYNC, STATX_INO, &target) != 0) continue;
      if (makedev(target.stx_dev_major, target.stx_dev_minor) != file.st_dev || target.stx_ino != file.st_ino) {
        continue;
      }
      // The descriptor's open flags, in octal, on the "flags:" line.
      const fs::path info = procs->path() / "fdinfo" / fds->path().filename();
      platform::FileDescriptor in(::open(info.c_str(), O_RDONLY | O_CLOEXEC));
      if (!in.valid()) continue;
      char text[512];
      const ssize_t n = ::read(in.get(), text, sizeof text - 1);
      if (n <= 0) continue;
      text[n] = '\0';
      const char* flags = std::strstr(text, "flags:");
      if (flags == nullptr) continue;
      const unsigned long mode = std::strtoul(flags + 6, nullptr, 8) & O_ACCMODE;
      if (mode == O_WRONLY || mode == O_RDWR) return true;
    }
  }
  return false;
}

std::optional<std::string_view> content_type_name(std::string_view ext) {
  if (ext == "mp4" || ext == "mov" || ext == "m4v" || ext == "mkv" || ext == "webm") return "video";
  if (ext == "mp3" || ext == "wav" || ext == "m4a") return "audio";
  if (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp") return "image_note";
  return std::nullopt;
}

std::int64_t filetime_to_unix_ms(const struct timespec& time) {
  if (time.tv_sec < 0) return 0;
  return std::int64_t(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

Result<std::string> hash_hot_folder_file(const fs::path& path, std::uint64_t limit) {
  auto file = open_listed_file(path);
  if (!file) return fail(file.error());
  return hash_fd(file->fd.get(), limit);
}

void reset_scan_memory_for_testing() { reset_memory(""); }

Result<std::string> set_hot_folder(sqlite3* conn, const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_error("Cannot read folder", errno));
  if (!S_ISDIR(st.st_mode)) return fail(NOT_A_REGULAR_FOLDER);
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(AppError(ec.message()));
  if (!base::is_valid_utf8(canonical.native())) return fail("Hot folder path is not valid UTF-8");

  auto roots = db::query_list(conn, SQL_CACHE_ROOTS, [](const db::Statement& s) { return s.column_text(0); });
  if (!roots) return fail(roots.error());
  for (const auto& root : *roots) {
    const fs::path root_path = fs::canonical(fs::path(root), ec);
    if (ec) continue;
    if (db::paths_overlap(canonical, root_path)) return fail(OVERLAPS_CACHE);
  }
  const std::string text = canonical.string();
  if (auto r = db::put_setting(conn, db::SETTING_HOT_FOLDER, text); !r) return fail(r.error());
  reset_memory(text);
  return text;
}

Result<void> clear_hot_folder(sqlite3* conn) {
  if (auto r = db::execute(conn, SQL_CLEAR_HOT_FOLDER); !r) return fail(r.error());
  reset_memory("");
  return {};
}

Result<std::int64_t> scan_hot_folder(db::AppState& state, std::int64_t settle_ms) {
  return scan_hot_folder_with(state, settle_ms, ScanOptions{});
}

namespace {

// One listed media file that may be taken this scan.
struct Candidate {
  fs::path path;
  struct stat listed {};
  std::string_view kind;
  std::string ext;
};

// The outcome of looking at a listed file against the memory.
enum class Look { Take, Wait, Skip };

// Decides about one listed file and records a first look. `now` is the
// scan's clock time; `by_hand` tries failed files at once.
Look look_at(const std::string& key, std::uint64_t size, std::int64_t mtime_ms, std::int64_t now,
             std::int64_t settle_ms, bool by_hand) {
  auto& m = memory();
  std::lock_guard lock(m.mutex);
  auto found = m.files.find(key);
  if (found == m.files.end() || found->second.size != size || found->second.mtime_ms != mtime_ms) {
    m.files[key] = Seen{size, mtime_ms, Seen::State::Looked, now};
    return Look::Wait;
  }
  const Seen& seen = found->second;
  switch (seen.state) {
    case Seen::State::Looked:
      return now - seen.since >= settle_ms ? Look::Take : Look::Wait;
    case Seen::State::Done:
      return Look::Skip;
    case Seen::State::Failed:
      return by_hand || m.imports > seen.imports_before || now - seen.since >= HOT_FOLDER_RETRY_MS ? Look::Take
                                                                                                   : Look::Skip;
    case Seen::State::Unverified:
      return by_hand || now >= seen.retry_at ? Look::Take : Look::Skip;
  }
  return Look::Skip;
}

void record_outcome(const std::string& key, const struct stat& listed, FileOutcome outcome, std::int64_t now) {
  auto& m = memory();
  std::lock_guard lock(m.mutex);
  const std::uint64_t size = std::uint64_t(listed.st_size);
  const std::int64_t mtime = mtime_ms_of(listed);
  switch (outcome) {
    case FileOutcome::Imported:
      ++m.imports;
      m.files[key] = Seen{size, mtime, Seen::State::Done, now};
      break;
    case FileOutcome::Known:
      m.files[key] = Seen{size, mtime, Seen::State::Done, now};
      break;
    case FileOutcome::Failed:
      m.files[key] = Seen{size, mtime, Seen::State::Failed, now, m.imports};
      break;
    case FileOutcome::Unverified: {
      auto found = m.files.find(key);
      std::int64_t backoff = HOT_FOLDER_UNVERIFIED_BACKOFF_MS;
      if (found != m.files.end() && found->second.state == Seen::State::Unverified &&
          found->second.size == size && found->second.mtime_ms == mtime) {
        backoff = std::min(HOT_FOLDER_RETRY_MS, found->second.backoff_ms * 2);
      }
      Seen seen{size, mtime, Seen::State::Unverified, now};
      seen.retry_at = now + backoff;
      seen.backoff_ms = backoff;
      m.files[key] = seen;
      break;
    }
    case FileOutcome::Changing:
      // Changed while it was read: it has to settle again from a fresh look.
      m.files.erase(key);
      break;
  }
}

}  // namespace

Result<std::int64_t> scan_hot_folder_with(db::AppState& state, std::int64_t settle_ms, const ScanOptions& options) {
  std::string folder_text;
  fs::path cache;
  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    auto folder = db::get_setting(guard->conn(), db::SETTING_HOT_FOLDER);
    if (!folder) return fail(folder.error());
    if (!*folder) return 0;
    folder_text = **folder;
    auto dir = db::read_cache_dir(guard->conn());
    if (!dir) return fail(dir.error());
    cache = std::move(*dir);
  }
  const fs::path folder(folder_text);
  if (!is_regular_folder(folder)) return 0;

  {
    auto& m = memory();
    std::lock_guard lock(m.mutex);
    if (m.folder != folder_text) {
      m.folder = folder_text;
      m.files.clear();
    }
  }

  const auto clock = [&options]() -> std::int64_t {
    if (options.clock_ms) return options.clock_ms();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const bool by_hand = settle_ms <= 0;
  const std::int64_t settle = by_hand ? HOT_FOLDER_SETTLE_MS : settle_ms;

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(AppError(ec.message()).context("Cannot list the hot folder"));

  std::vector<Candidate> ready;
  std::vector<Candidate> second_look;  // a scan by hand looks at these again
  std::unordered_set<std::string> listed;  // every remembered path still in the folder
  std::int64_t now = clock();
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(AppError(ec.message()).context("Cannot list the hot folder"));
    Candidate c;
    c.path = it->path();
    const std::string name = c.path.filename().native();
    if (name.empty() || name.front() == '.' || !base::is_valid_utf8(name)) continue;

    const auto dot = name.rfind('.');
    c.ext = dot == std::string::npos ? std::string() : base::ascii_lower(std::string_view(name).substr(dot + 1));
    const auto kind = content_type_name(c.ext);
    if (!kind) continue;
    c.kind = *kind;

    if (::lstat(c.path.c_str(), &c.listed) != 0 || !S_ISREG(c.listed.st_mode)) continue;  // folders, links, devices
    if (c.listed.st_size < 1 || std::uint64_t(c.listed.st_size) > options.max_file_bytes) continue;
    listed.insert(c.path.native());

    switch (look_at(c.path.native(), std::uint64_t(c.listed.st_size), mtime_ms_of(c.listed), now, settle, by_hand)) {
      case Look::Take: ready.push_back(std::move(c)); break;
      case Look::Wait:
        if (by_hand) second_look.push_back(std::move(c));
        break;
      case Look::Skip: break;
    }
  }

  {
    // Files gone from the folder are forgotten, so the memory stays as large
    // as the folder.
    auto& m = memory();
    std::lock_guard lock(m.mutex);
    std::erase_if(m.files, [&](const auto& entry) { return !listed.contains(entry.first); });
  }

  if (!second_look.empty()) {
    const auto wait = std::chrono::milliseconds(settle);
    if (options.sleep) {
      options.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
    now = clock();
    for (Candidate& c : second_look) {
      struct stat again {};
      if (::lstat(c.path.c_str(), &again) != 0 || !S_ISREG(again.st_mode)) continue;
      if (again.st_size < 1 || std::uint64_t(again.st_size) > options.max_file_bytes) continue;
      c.listed = again;
      if (look_at(c.path.native(), std::uint64_t(again.st_size), mtime_ms_of(again), now, settle, by_hand) ==
          Look::Take) {
        ready.push_back(std::move(c));
      }
    }
  }

  std::int64_t imported = 0;
  for (const Candidate& c : ready) {
    auto outcome = take_file(state, c.path, c.listed, c.kind, c.ext, cache, options);
    if (!outcome) return fail(outcome.error());
    if (*outcome == FileOutcome::Imported) ++imported;
    record_outcome(c.path.native(), c.listed, *outcome, clock());
  }
  return imported;
}

void spawn_hot_folder_poller(db::AppState& state) {
  std::thread([&state] {
    for (;;) {
      std::this_thread::sleep_for(HOT_FOLDER_POLL_SECS);
      try {
        (void)scan_hot_folder(state, HOT_FOLDER_SETTLE_MS);
      } catch (...) {
        // A scan's failures are dropped; the next one starts on time.
      }
    }
  }).detach();
}

}  // namespace vantrel::hotfolder
