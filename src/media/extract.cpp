// Audio and frame extraction. Every file a run writes is a work file until
// the run has succeeded: the audio goes to <uuid>.part beside its final
// name, the frames to a sub-folder of the cache made for this run. A failed
// run deletes its work files; a run that died with the process leaves only
// a sub-folder, which the next frame run sweeps once it is clearly stale.
#include "media/extract.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/unicode.h"
#include "base/uuid.h"
#include "db/managed_files.h"
#include "db/sql.h"
#include "db/settings.h"
#include "media/ffmpeg.h"

namespace vantrel::media {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SQL_ASSET_AUDIO = "SELECT audio_local_path,duration_ms FROM assets WHERE id=?";
constexpr std::string_view SQL_ASSET_AUDIO_PATH = "SELECT audio_local_path FROM assets WHERE id=?";
// Per-run frame folders: db::FRAME_RUN_PREFIX + uuid (a temporary name, so
// start-up removes one left by a killed run).
using db::FRAME_RUN_PREFIX;
// A frame folder this much older than its run's time-out belongs to no run.
constexpr auto STALE_FRAME_RUN = std::chrono::minutes(10);

struct AssetMediaRow {
  std::optional<std::string> audio;
  std::optional<std::int64_t> duration_ms;
};

AppError fs_error(std::string_view what, const std::error_code& ec) {
  return AppError(std::string(what) + ": " + ec.message());
}

// The frame number of a file name "<run>-<digits>.jpg" (optional "+").
std::optional<std::uint64_t> frame_number(const fs::path& name, std::string_view run) {
  const std::string stem = name.stem().native();
  if (!base::is_valid_utf8(stem)) return std::nullopt;
  std::string_view rest(stem);
  if (!rest.starts_with(run) || rest.size() <= run.size() || rest[run.size()] != '-') return std::nullopt;
  rest.remove_prefix(run.size() + 1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || !std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// Removes frame folders of runs that ended with the process.
void sweep_stale_frame_runs(const fs::path& cache) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.starts_with(FRAME_RUN_PREFIX)) continue;
    std::error_code e2;
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    const auto written = fs::last_write_time(it->path(), e2);
    if (e2 || now - written < STALE_FRAME_RUN) continue;
    fs::remove_all(it->path(), e2);
  }
}

// One audio extraction per asset at a time in this process: a second call
// for the same asset waits for the first and then finds its file. Entries
// live only while some call holds or waits for them.
class AudioRunLocks {
 public:
  class Hold {
   public:
    Hold(AudioRunLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      std::shared_ptr<std::mutex> run;
      {
        std::lock_guard lock(owner_.mutex_);
        auto& entry = owner_.runs_[key_];
        if (!entry.run) entry.run = std::make_shared<std::mutex>();
        ++entry.users;
        run = entry.run;
      }
      run_ = std::move(run);
      run_->lock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      run_->unlock();
      std::lock_guard lock(owner_.mutex_);
      auto it = owner_.runs_.find(key_);
      if (it != owner_.runs_.end() && --it->second.users == 0) owner_.runs_.erase(it);
    }

   private:
    AudioRunLocks& owner_;
    std::string key_;
    std::shared_ptr<std::mutex> run_;
  };

 private:
  struct Entry {
    std::shared_ptr<std::mutex> run;
    std::size_t users = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> runs_;
};

AudioRunLocks& audio_run_locks() {
  static AudioRunLocks locks;
  return locks;
}

// The asset's recorded audio file when it is still a valid managed file.
Result<std::optional<fs::path>> recorded_audio(sqlite3* conn, std::string_view asset_id) {
  auto path = db::query_optional_text(conn, SQL_ASSET_AUDIO_PATH, asset_id);
  if (!path) return fail(path.error());
  if (!*path) return std::optional<fs::path>();
  auto checked = db::check_managed_file(conn, fs::path(**path));
  if (!checked) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(*checked));
}

Result<nlohmann::json> extract_audio(db::AppState& state, std::string_view asset_id, const fs::path& original,
                                     const fs::path& cache) {
  AudioRunLocks::Hold hold(audio_run_locks(), std::string(asset_id));
  // A run that finished while this call waited has left its file.
  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    auto existing = recorded_audio(guard->conn(), asset_id);
    if (!existing) return fail(existing.error());
    if (*existing) return nlohmann::json{{"paths", nlohmann::json::array({(*existing)->string()})}};
  }

  auto target = db::new_managed_file_path(cache, "mp3");
  if (!target) return fail(target.error());
  db::TempFileGuard work(db::temp_path_for(*target));
  db::TempFileGuard result;  // holds the target once it exists

  std::vector<std::string> args = ffmpeg_input(original);
  args.insert(args.end(), {"-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000", "-c:a", "libmp3lame", "-b:a", "32k",
                           "-f", "mp3", work.path().string()});
  auto run = run_ffmpeg(state.ffmpeg_path, args, EXTRACT_TIMEOUT_SECS);
  if (!run) return fail(run.error());

  // Synced under its final name before the row names it.
  if (auto r = db::publish_temp_file(work.path(), *target); !r) {
    if (!fs::exists(work.path())) result = db::TempFileGuard(*target);
    return fail(r.error());
  }
  work.take();
  result = db::TempFileGuard(*target);

  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    // Another program on the same library may have recorded its own file
    // meanwhile: that one is kept and ours goes with `result`.
    auto existing = recorded_audio(guard->conn(), asset_id);
    if (!existing) return fail(existing.error());
    if (*existing) return nlohmann::json{{"paths", nlohmann::json::array({(*existing)->string()})}};
    if (auto r = db::set_asset_audio_path(guard->conn(), target->string(), asset_id); !r) return fail(r.error());
  }
  result.take();
  return nlohmann::json{{"paths", nlohmann::json::array({target->string()})}};
}

Result<nlohmann::json> extract_frames(db::AppState& state, const fs::path& original, const fs::path& cache,
                                      std::optional<std::int64_t> duration_ms) {
  sweep_stale_frame_runs(cache);

  const std::string run_id = base::new_uuid_text();
  const fs::path run_dir = cache / (std::string(FRAME_RUN_PREFIX) + run_id);
  std::error_code ec;
  if (!fs::create_directory(run_dir, ec) || ec) {
    return fail(fs_error("Cannot create a folder for the frames", ec ? ec : std::make_error_code(std::errc::file_exists)));
  }
  // Whatever happens below, the run's folder and any frame still in it go.
  struct RunDirGuard {
    fs::path dir;
    ~RunDirGuard() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } run_dir_guard{run_dir};

  const std::int64_t interval = frame_interval_secs(duration_ms);
  const std::string filter = "setpts=PTS-STARTPTS,select=isnan(prev_selected_t)+gte(t-prev_selected_t\\," +
                             std::to_string(interval) +
                             "),scale=min(1280\\,iw):min(1280\\,ih):force_original_aspect_ratio=decrease";
  // A "%" in the folder's path must not be read as part of the pattern.
  const std::string pattern = escape_ffmpeg_pattern((run_dir / run_id).string()) + "-%d.jpg";
  std::vector<std::string> args = ffmpeg_input(original);
  args.insert(args.end(), {"-vf", filter, "-fps_mode", "passthrough", "-enc_time_base", "1:1000", "-frame_pts", "1",
                           "-frames:v", std::to_string(MAX_KEY_FRAMES), pattern});
  auto run = run_ffmpeg(state.ffmpeg_path, args, EXTRACT_TIMEOUT_SECS);
  if (!run) return fail(run.error());

  std::vector<std::pair<std::uint64_t, fs::path>> frames;
  for (fs::directory_iterator it(run_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = frame_number(it->path().filename(), run_id)) frames.emplace_back(*n, it->path());
  }
  if (ec) return fail(fs_error("Cannot list the frames", ec));
  std::ranges::sort(frames, {}, &std::pair<std::uint64_t, fs::path>::first);

  // Moved frames stay guarded until every one has its place in the cache.
  std::vector<db::TempFileGuard> moved;
  nlohmann::json paths = nlohmann::json::array();
  nlohmann::json times = nlohmann::json::array();
  for (const auto& [number, path] : frames) {
    auto target = db::new_managed_file_path(cache, "jpg");
    if (!target) return fail(target.error());
    if (auto r = db::publish_temp_file(path, *target); !r) {
      if (!fs::exists(path)) moved.emplace_back(*target);
      return fail(r.error());
    }
    moved.emplace_back(*target);
    paths.push_back(target->string());
    times.push_back(number);
  }
  if (moved.empty()) return fail(NO_IMAGE_FRAMES);
  for (auto& g : moved) g.take();
  return nlohmann::json{{"paths", std::move(paths)}, {"timestampsMs", std::move(times)}};
}

}  // namespace

std::int64_t frame_interval_secs(std::optional<std::int64_t> duration_ms) {
  if (duration_ms && *duration_ms / 8000 > 5) return *duration_ms / 8000;
  return 5;
}

Result<nlohmann::json> extract_media(db::AppState& state, std::string_view asset_id, std::string_view kind,
                                     OriginalFetcher fetch_original) {
  AssetMediaRow row;
  std::optional<fs::path> original;
  {
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    auto read = db::query_one(
        guard->conn(), SQL_ASSET_AUDIO,
        [](const db::Statement& s) {
          return AssetMediaRow{s.column_type(0) == SQLITE_TEXT ? std::optional(s.column_text(0)) : std::nullopt,
                               s.column_optional_int64(1)};
        },
        asset_id);
    if (!read) return fail(read.error());
    row = std::move(*read);

    if (kind == "audio" && row.audio) {
      if (auto existing = db::check_managed_file(guard->conn(), fs::path(*row.audio))) {
        return nlohmann::json{{"paths", nlohmann::json::array({existing->string()})}};
      }
    }
    if (auto found = db::asset_media_path(guard->conn(), asset_id, std::nullopt)) original = std::move(*found);
  }

  if (!original) {
    if (fetch_original == nullptr) return fail("Original unavailable");
    if (auto fetched = fetch_original(state, asset_id, false); !fetched) return fail(fetched.error());
    auto guard = db::lock_database(state);
    if (!guard) return fail(guard.error());
    auto found = db::asset_media_path(guard->conn(), asset_id, std::nullopt);
    if (!found) return fail(found.error());
    original = std::move(*found);
  }

  auto cache_dir = db::media_cache_dir(state);
  if (!cache_dir) return fail(cache_dir.error());
  fs::path cache = std::move(*cache_dir);
  if (!base::is_valid_utf8(original->native())) return fail(INVALID_PATH);

  if (kind == "audio") return extract_audio(state, asset_id, *original, cache);
  if (kind == "frames") return extract_frames(state, *original, cache, row.duration_ms);
  return fail(UNKNOWN_EXTRACTION);
}

}  // namespace vantrel::media
