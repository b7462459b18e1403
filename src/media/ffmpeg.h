// The one way this program runs ffmpeg: at most MEDIA_WORKER_LIMIT runs at
// once in the whole process (a third caller is refused at once, not queued),
// a fixed list of safety arguments before the caller's own, standard input
// and output on /dev/null, the error stream kept up to FFMPEG_STDERR_LIMIT
// bytes and the rest drained, and the whole process group killed at the
// time-out. Used by media extraction and by the picture conversion of
// downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::media {

inline constexpr int MEDIA_WORKER_LIMIT = 2;
inline constexpr std::size_t FFMPEG_STDERR_LIMIT = 8192;
inline constexpr std::chrono::milliseconds FFMPEG_POLL_MS{40};

// ffmpeg reads local files and the listed containers only, refuses to
// overwrite, and stops reading an input after four hours of media.
inline const std::vector<std::string> FFMPEG_FIXED_ARGS = {
    "-nostdin", "-nostats", "-loglevel", "error", "-n", "-protocol_whitelist", "file,pipe", "-format_whitelist",
    "mov,matroska,webm,mp3,wav,mpjpeg,image2,jpeg_pipe,png_pipe,webp_pipe", "-t", "14400"};

inline constexpr const char* MEDIA_WORKERS_BUSY = "Media workers busy";
inline constexpr const char* NO_AUDIO_STREAM = "NO_AUDIO_STREAM";
inline constexpr const char* MEDIA_CONVERSION_FAILED = "Media conversion failed";
inline constexpr const char* FFMPEG_TIMED_OUT = "ffmpeg timed out";
// Outermost message when the executable cannot be started (missing, not
// executable); the operating system's error is its cause.
inline constexpr const char* FFMPEG_START_FAILED = "Cannot start ffmpeg";

// Runs `ffmpeg` with FFMPEG_FIXED_ARGS followed by `args`. Success is exit
// code 0. A non-zero exit fails with NO_AUDIO_STREAM when ffmpeg said that
// the input has no stream to map, else MEDIA_CONVERSION_FAILED; a run past
// `timeout` is killed and fails with FFMPEG_TIMED_OUT.
Result<void> run_ffmpeg(const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout);

// Runs going on right now (for tests: the slot count after a run must be
// back where it was).
int ffmpeg_runs_in_flight();

// The arguments that name one input file: "-i" and the path, preceded by
// "-pattern_type none" when the file is a picture (jpg, jpeg, png, webp),
// which ffmpeg would otherwise open as a numbered sequence, reading a "%d"
// in a folder name as the frame number. Other inputs take no such option
// (ffmpeg refuses it for them).
std::vector<std::string> ffmpeg_input(const std::filesystem::path& file);

// Escapes "%" as "%%" for a path used inside an image2 output pattern, where
// ffmpeg would otherwise read "%d" in a folder name as the frame number.
std::string escape_ffmpeg_pattern(std::string_view path);

}  // namespace vantrel::media
