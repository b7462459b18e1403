// run_ffmpeg on top of the child-process runner. The slot counter is a
// process-wide atomic changed only by compare-and-swap, and a slot is held by
// a scope guard so that every exit path (error, time-out) gives it back.
#include "media/ffmpeg.h"

#include <atomic>

#include "platform/process.h"

namespace vantrel::media {
namespace {

std::atomic<int> g_runs{0};

class WorkerSlot {
 public:
  static bool try_take() {
    int now = g_runs.load();
    while (now < MEDIA_WORKER_LIMIT) {
      if (g_runs.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
  }
  WorkerSlot() = default;
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;
  ~WorkerSlot() { g_runs.fetch_sub(1); }
};

bool names_missing_stream(std::string_view text) {
  return text.find("matches no streams") != std::string_view::npos ||
         text.find("does not contain any stream") != std::string_view::npos;
}

}  // namespace

int ffmpeg_runs_in_flight() { return g_runs.load(); }

std::vector<std::string> ffmpeg_input(const std::filesystem::path& file) {
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp") {
    return {"-pattern_type", "none", "-i", file.string()};
  }
  return {"-i", file.string()};
}

std::string escape_ffmpeg_pattern(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

Result<void> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout) {
  if (!WorkerSlot::try_take()) return fail(MEDIA_WORKERS_BUSY);
  WorkerSlot slot;

  std::vector<std::string> argv = FFMPEG_FIXED_ARGS;
  argv.insert(argv.end(), args.begin(), args.end());

  platform::ProcessOptions options;
  options.timeout = timeout;
  options.poll_interval = FFMPEG_POLL_MS;
  options.stdout_limit = 0;  // standard output to /dev/null
  options.stderr_limit = FFMPEG_STDERR_LIMIT;

  auto outcome = platform::run_process(ffmpeg, argv, options);
  if (!outcome) return fail(outcome.error().context(FFMPEG_START_FAILED));
  if (outcome->timed_out) return fail(FFMPEG_TIMED_OUT);
  if (outcome->exit_code == 0) return {};
  // Matching plain bytes is the same as matching after replacing invalid
  // UTF-8: the searched texts are ASCII.
  if (names_missing_stream(outcome->stderr_text)) return fail(NO_AUDIO_STREAM);
  return fail(MEDIA_CONVERSION_FAILED);
}

}  // namespace vantrel::media
