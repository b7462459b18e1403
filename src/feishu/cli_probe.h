// Running `lark-cli`: the one place where the tool is started, watched and
// ended (through the platform's process runner, which gives the child its own
// process group, /dev/null as input, capped readers and a group kill at the
// time-out), and the availability probe whose answer the settings view shows.
//
// The probe's answer is kept for CLI_PROBE_CACHE_SECS whole seconds so that
// the page's poll (every 2.5 s) does not start a child each time; a finished
// login forgets it. The two cached values are atomics: two probes at once may
// both start the tool, and the last answer stored wins. The probe never fails:
// not found, not startable, a non-zero exit or the 2-second limit all answer
// false, and a false is kept like a true.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "feishu/locator.h"

namespace vantrel::feishu {

inline constexpr std::size_t CLI_STDOUT_LIMIT = 262144;
inline constexpr std::size_t CLI_STDERR_LIMIT = 16384;
inline constexpr std::chrono::milliseconds CLI_POLL_INTERVAL{30};
inline constexpr std::chrono::milliseconds CLI_PROBE_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds CLI_PROBE_POLL{20};
inline constexpr std::uint64_t CLI_PROBE_CACHE_SECS = 30;

inline constexpr const char* CLI_START_FAILED = "未找到飞书 CLI（lark-cli），请先安装登录或切换至 HTTPS 模式";
inline constexpr const char* CLI_TIMED_OUT = "飞书 CLI 执行超时";

struct CliRunResult {
  bool success = false;  // exited with code 0
  std::string stdout_bytes;  // the first CLI_STDOUT_LIMIT bytes, as read
};

// Runs the tool found at `tool` with `args` (after any leading argument of
// its command), LARK_CLI_NO_PROXY=1 added to the inherited environment. A
// non-zero exit is a result, not an error; the child's error output never
// leaves this function.
Result<CliRunResult> run_lark_cli(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout);

class LarkCliProbe {
 public:
  using Clock = std::chrono::system_clock;

  struct Seams {
    // Replaces $PATH for the search when set.
    std::function<std::string()> path_list;
    // The clock whose whole seconds age the answer.
    std::function<Clock::time_point()> now;
    // Every other variable the search reads; the process environment when
    // empty.
    EnvLookup env;
  };

  LarkCliProbe();
  explicit LarkCliProbe(Seams seams);

  bool probe();
  void reset();

 private:
  bool run_once();
  std::uint64_t now_seconds() const;

  Seams seams_;
  std::atomic<bool> available_{false};
  std::atomic<std::uint64_t> checked_at_{0};
};

// The process-wide probe (what the dispatcher and the login use).
LarkCliProbe& lark_cli_probe();
inline bool probe_lark_cli() { return lark_cli_probe().probe(); }
inline void reset_cli_probe() { lark_cli_probe().reset(); }

// Replaces the process-wide probe (nullptr restores the program's own).
void set_lark_cli_probe_for_testing(LarkCliProbe* probe);

}  // namespace vantrel::feishu
