// Whether the Feishu command-line tool `lark-cli` is usable: found on PATH and
// answering "--version" successfully within two seconds. The answer is kept
// for CLI_PROBE_CACHE_SECS so that the page's poll (every 2.5 s) does not
// start a child process each time; a finished login resets it.
//
// The probe takes no database lock and never fails: anything that goes wrong
// (not found, cannot start, non-zero exit, time-out) is the answer false.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace vantrel::feishu {

inline constexpr int CLI_PROBE_CACHE_SECS = 30;
inline constexpr std::chrono::milliseconds CLI_PROBE_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds CLI_PROBE_POLL{20};
inline constexpr const char* LARK_CLI_NAME = "lark-cli";

class LarkCliProbe {
 public:
  using Clock = std::chrono::steady_clock;

  struct Seams {
    // The folder list searched for `lark-cli` (colon-separated, like $PATH).
    std::function<std::string()> path_list;
    // The clock that ages the cached answer.
    std::function<Clock::time_point()> now;
  };

  // The program's probe: $PATH and the steady clock.
  LarkCliProbe();
  explicit LarkCliProbe(Seams seams);

  // The cached answer while it is younger than CLI_PROBE_CACHE_SECS, else a
  // new run. Concurrent callers share one run.
  bool probe();
  // Forgets the answer; the next probe() runs the tool again.
  void reset();

 private:
  bool run_once() const;

  Seams seams_;
  std::mutex mutex_;
  std::optional<bool> answer_;
  Clock::time_point answered_at_{};
};

// The process-wide probe (what the dispatcher and the Feishu operations use).
LarkCliProbe& lark_cli_probe();
inline bool probe_lark_cli() { return lark_cli_probe().probe(); }
inline void reset_lark_cli_probe() { lark_cli_probe().reset(); }

// Replaces the process-wide probe (nullptr restores the program's own).
void set_lark_cli_probe_for_testing(LarkCliProbe* probe);

}  // namespace vantrel::feishu
