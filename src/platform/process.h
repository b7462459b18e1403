// Runs a child program to completion or time-out: the one way this program
// starts another executable (ffmpeg, the Feishu command-line tool, Node.js).
//
// The child gets exactly the argument list given (no shell ever sees it),
// standard input from /dev/null, no descriptor of ours but its standard output
// and error, and a process group of its own. Its output is read while it runs
// by capped readers that keep the first bytes and drain the rest, so a chatty
// child never blocks on a full pipe and memory stays bounded. The caller's
// thread asks whether the child has exited at the caller's interval; at the
// time-out the whole group is killed (grandchildren included) and the child is
// reaped. When the child exits on its own, whatever is left of its group is
// killed too, so a grandchild holding our pipes cannot keep the run alive.
//
// The child never outlives the program: it is killed by the kernel when the
// thread that started it ends, which is when the program dies, because that
// thread waits in run_process until the child has been reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vantrel::platform {

struct ProcessOptions {
  // The whole run, from start to reaping.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Wait between two checks whether the child has exited.
  std::chrono::milliseconds poll_interval{std::chrono::milliseconds(20)};
  // Bytes of each stream that are kept; the rest is read and dropped.
  // 0 connects the stream to /dev/null instead of a pipe.
  std::size_t stdout_limit = 65536;
  std::size_t stderr_limit = 65536;
  // Changes to the inherited environment: a value sets the variable, an empty
  // optional removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Working folder of the child; the caller's when empty.
  std::optional<std::filesystem::path> working_dir;
};

struct ProcessOutcome {
  // True when the child was still running at the time-out and was killed.
  bool timed_out = false;
  // Exit status when the child exited normally; empty when a signal ended it.
  std::optional<int> exit_code;
  // The signal that ended the child (0 when it exited normally).
  int term_signal = 0;
  std::string stdout_text;  // raw bytes, at most stdout_limit
  std::string stderr_text;  // raw bytes, at most stderr_limit
  bool stdout_truncated = false;
  bool stderr_truncated = false;

  bool succeeded() const { return !timed_out && exit_code == 0; }
};

// Starts `program` (a path; no PATH search) with `args` (not including the
// program itself as argv[0]; argv[0] is the program's path). Fails only when
// the child cannot be started or watched (the operating system's error); a
// non-zero exit or a time-out is reported in the outcome.
Result<ProcessOutcome> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const ProcessOptions& options);

// For the program's end: kills the process group of every child running now
// (their runs return as killed by SIGKILL) and refuses to start any more.
void end_all_children();

// The first regular, executable file named `name` in the folders of
// `path_list` (colon-separated, like $PATH; empty entries are skipped rather
// than meaning the current folder).
std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::string& path_list);

}  // namespace vantrel::platform
