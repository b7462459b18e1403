// Small real media files made at test time with the system's ffmpeg (lavfi
// sources) and avifenc. Header-only.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"

namespace vantrel::testing {

inline void run_tool(const std::string& program, const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  options.stdout_limit = 0;
  auto r = platform::run_process(program, args, options);
  if (!r || !r->succeeded()) {
    throw std::runtime_error(program + " failed: " + (r ? r->stderr_text : r.error().chain()));
  }
}

// An H.264 MP4 (moov at the front) of `seconds`, 160x120 at 10 frames per
// second, with a sine sound track when `with_audio`.
inline void make_video(const std::filesystem::path& out, int seconds, bool with_audio) {
  std::vector<std::string> args = {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=160x120:rate=10:duration=" + std::to_string(seconds)};
  if (with_audio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds)});
  }
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10"});
  if (with_audio) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  args.insert(args.end(), {"-movflags", "+faststart", out.string()});
  run_tool("/usr/bin/ffmpeg", args);
}

// A 64x48 PNG test picture, and the same picture as an item-only AVIF.
inline void make_png(const std::filesystem::path& out) {
  run_tool("/usr/bin/ffmpeg", {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                               "testsrc=size=64x48:duration=1", "-frames:v", "1", out.string()});
}
inline void make_avif(const std::filesystem::path& png, const std::filesystem::path& out) {
  run_tool("/usr/bin/avifenc", {png.string(), out.string()});
}

}  // namespace vantrel::testing
