// The lark-cli probe: one short child-process run, its answer cached.
#include "feishu/cli_probe.h"

#include <atomic>
#include <cstdlib>

#include "platform/process.h"

namespace vantrel::feishu {

namespace {

std::string environment_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? std::string(path) : std::string();
}

std::atomic<LarkCliProbe*> g_test_probe{nullptr};

}  // namespace

LarkCliProbe::LarkCliProbe() : LarkCliProbe(Seams{environment_path, Clock::now}) {}

LarkCliProbe::LarkCliProbe(Seams seams) : seams_(std::move(seams)) {
  if (!seams_.path_list) seams_.path_list = environment_path;
  if (!seams_.now) seams_.now = Clock::now;
}

bool LarkCliProbe::probe() {
  std::lock_guard lock(mutex_);
  const auto now = seams_.now();
  if (answer_ && now - answered_at_ < std::chrono::seconds(CLI_PROBE_CACHE_SECS)) return *answer_;
  bool answer = run_once();
  answer_ = answer;
  // The age counts from the end of the run, so a slow run is not already
  // half-expired when it is stored.
  answered_at_ = seams_.now();
  return answer;
}

void LarkCliProbe::reset() {
  std::lock_guard lock(mutex_);
  answer_.reset();
}

bool LarkCliProbe::run_once() const {
  auto program = platform::find_in_path(LARK_CLI_NAME, seams_.path_list());
  if (!program) return false;
  platform::ProcessOptions options;
  options.timeout = CLI_PROBE_TIMEOUT;
  options.poll_interval = CLI_PROBE_POLL;
  // Only the exit status matters; keep a little output for nothing else.
  options.stdout_limit = 256;
  options.stderr_limit = 256;
  auto outcome = platform::run_process(*program, {"--version"}, options);
  return outcome && outcome->succeeded();
}

LarkCliProbe& lark_cli_probe() {
  if (LarkCliProbe* installed = g_test_probe.load(std::memory_order_acquire)) return *installed;
  static LarkCliProbe program_probe;
  return program_probe;
}

void set_lark_cli_probe_for_testing(LarkCliProbe* probe) { g_test_probe.store(probe, std::memory_order_release); }

}  // namespace vantrel::feishu
