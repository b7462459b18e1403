// lark-cli runner and availability probe on top of platform::run_process.
#include "feishu/cli_probe.h"

#include "platform/process.h"

namespace vantrel::feishu {

namespace {

// Runs lark-cli in two ways: run_lark_cli returns the output of a command, while LarkCliProbe only
// asks whether "--version" succeeds and remembers the answer. Both build the command for the tool
// found, put its leading arguments before their own and start from child_options. lark_cli_probe
// hands out the test probe while one is installed, otherwise the program's own.
std::atomic<LarkCliProbe*> g_test_probe{nullptr};

platform::ProcessOptions child_options() {
  platform::ProcessOptions options;
  options.env.emplace("LARK_CLI_NO_PROXY", std::string("1"));
  return options;
}

}  // namespace

Result<CliRunResult> run_lark_cli(const std::filesystem::path& tool, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
  auto command = build_lark_cli_command(tool);
  if (!command) return fail(command.error());
  std::vector<std::string> argv = command->leading_args;
  argv.insert(argv.end(), args.begin(), args.end());

  platform::ProcessOptions options = child_options();
  options.timeout = timeout;
  options.poll_interval = CLI_POLL_INTERVAL;
  options.stdout_limit = CLI_STDOUT_LIMIT;
  options.stderr_limit = CLI_STDERR_LIMIT;
  auto outcome = platform::run_process(command->program, argv, options);
  if (!outcome) return fail(outcome.error().context(CLI_START_FAILED));
  // The time-out is tested before the exit code is read, so a child that was stopped is reported
  // as an error and not as an unsuccessful result.
  if (outcome->timed_out) return fail(CLI_TIMED_OUT);
  return CliRunResult{outcome->exit_code == 0, std::move(outcome->stdout_text)};
}

LarkCliProbe::LarkCliProbe() : LarkCliProbe(Seams{}) {}

LarkCliProbe::LarkCliProbe(Seams seams) : seams_(std::move(seams)) {
  if (!seams_.now) seams_.now = Clock::now;
  // The lookup must be filled in before it is wrapped below: the wrapper keeps a copy of it and
  // passes on every name except PATH.
  if (!seams_.env) seams_.env = process_env();
  if (seams_.path_list) {
    EnvLookup inner = seams_.env;
    auto path_list = seams_.path_list;
    seams_.env = [inner, path_list](const std::string& name) -> std::optional<std::string> {
      if (name == "PATH") return path_list();
      return inner(name);
    };
  }
}

std::uint64_t LarkCliProbe::now_seconds() const {
  const auto since = seams_.now().time_since_epoch();
  // A clock before the epoch gives 0, since a negative count would turn into a huge unsigned
  // number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool LarkCliProbe::probe() {
  const std::uint64_t now = now_seconds();
  const std::uint64_t checked_at = checked_at_.load(std::memory_order_acquire);
  if (checked_at != 0) {
    // An answer stored at 1000 is reused up to 1029 and renewed at 1030. If the clock was set
    // back, the age is 0 and the answer is reused.
    const std::uint64_t age = now > checked_at ? now - checked_at : 0;
    if (age < CLI_PROBE_CACHE_SECS) return available_.load(std::memory_order_relaxed);
  }
  const bool answer = run_once();
  available_.store(answer, std::memory_order_relaxed);
  // 0 means "nothing cached", so the stamp is at least 1. Storing it last with release order means
  // that a thread which reads it also sees the answer that belongs to it.
  checked_at_.store(std::max<std::uint64_t>(now, 1), std::memory_order_release);
  return answer;
}

void LarkCliProbe::reset() { checked_at_.store(0, std::memory_order_release); }

bool LarkCliProbe::run_once() {
  auto tool = find_lark_cli(seams_.env);
  if (!tool) return false;
  auto command = build_lark_cli_command(*tool, seams_.env);
  if (!command) return false;
  std::vector<std::string> argv = command->leading_args;
  argv.emplace_back("--version");
  platform::ProcessOptions options = child_options();
  options.timeout = CLI_PROBE_TIMEOUT;
  options.poll_interval = CLI_PROBE_POLL;
  options.stdout_limit = 0;  // /dev/null: only the exit status counts
  options.stderr_limit = 0;
  auto outcome = platform::run_process(command->program, argv, options);
  return outcome && outcome->succeeded();
}

LarkCliProbe& lark_cli_probe() {
  if (LarkCliProbe* installed = g_test_probe.load(std::memory_order_acquire)) return *installed;
  static LarkCliProbe program_probe;
  return program_probe;
}

// The pointer is not owned, so the probe must outlive its installation.
void set_lark_cli_probe_for_testing(LarkCliProbe* probe) { g_test_probe.store(probe, std::memory_order_release); }

}  // namespace vantrel::feishu
