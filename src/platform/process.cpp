// POSIX implementation of the child-process runner. The child is started with
// fork and execve (no shell), in its own process group so that one
// kill(-pgid) reaches everything it started, and with the parent-death signal
// set so that it never outlives the program. The
// caller's thread multiplexes both pipes with poll() and checks the child with
// waitpid(WNOHANG) between waits; no extra reader threads are needed.
//
// Invariants: every descriptor opened here is closed on every path; the child
// is always reaped before returning once it was started; the group id stays
// valid for kill() after the leader is reaped because Linux does not reuse a
// pid while a process group of that id still has members.
#include "platform/process.h"
#include "platform/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <mutex>
#include <set>
#include <system_error>

extern char** environ;

namespace vantrel::platform {

namespace {

std::string os_error(const char* what, int err) {
  return std::string(what) + ": " + std::error_code(err, std::generic_category()).message();
}

// The groups of the children running now, so that the program's end can end
// them at once (their runs then finish as killed, and their operations fail
// and roll back) rather than wait for their time-outs.
struct LiveChildren {
  std::mutex mutex;
  std::set<pid_t> groups;
  bool ending = false;
};

LiveChildren& live_children() {
  static auto* children = new LiveChildren;  // never destroyed: used until _exit
  return *children;
}

// Removes a child's group from the live set when its run returns.
struct LiveChild {
  pid_t group;
  ~LiveChild() {
    std::lock_guard lock(live_children().mutex);
    live_children().groups.erase(group);
  }
};

using Fd = FileDescriptor;

// One output stream of the child: keeps the first `limit` bytes, drops the
// rest, and notes when it hit the end of the pipe.
struct CappedReader {
  Fd fd;
  std::size_t limit = 0;
  std::string kept;
  bool truncated = false;
  bool eof = false;

  bool open() const { return fd.get() >= 0 && !eof; }

  // Reads everything available now without blocking.
  void drain_available() {
    std::array<char, 16384> buf;
    while (open()) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        std::size_t room = limit > kept.size() ? limit - kept.size() : 0;
        std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
        kept.append(buf.data(), take);
        if (take < static_cast<std::size_t>(n)) truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of the pipe, or a read error: either way nothing more will come.
      eof = true;
      fd.reset();
    }
  }
};

// Everything the child needs, prepared before the fork: between fork and
// exec the child may only make async-signal-safe calls (no allocation).
struct ChildSetup {
  const char* program = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  int out_fd = -1;  // write end for standard output, or -1 for /dev/null
  int err_fd = -1;  // the same for standard error
  const char* working_dir = nullptr;
  pid_t parent = 0;
  int report_fd = -1;  // where the child writes errno when it cannot exec
};

[[noreturn]] void child_fail(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's side of the fork. It dies with the thread that started it
// (that thread waits in run_process until the child is reaped), so a killed
// or crashed program leaves no tool running on: the kernel sends SIGKILL.
[[noreturn]] void become_child(const ChildSetup& s) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(s.report_fd, errno);
  // The parent may have died before the line above took effect.
  if (::getppid() != s.parent) ::_exit(127);
  if (::setpgid(0, 0) != 0) child_fail(s.report_fd, errno);

  // Default dispositions and no blocked signals, so an ignored SIGPIPE of
  // ours does not leak into the child.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for signals the C library reserves
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0 || ::dup2(null_in, STDIN_FILENO) < 0) child_fail(s.report_fd, errno);
  for (auto [target, source] : {std::pair{STDOUT_FILENO, s.out_fd}, std::pair{STDERR_FILENO, s.err_fd}}) {
    int fd = source;
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0) child_fail(s.report_fd, errno);
    // dup2 onto itself keeps close-on-exec: clear it by hand then.
    const int rc = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    if (rc < 0) child_fail(s.report_fd, errno);
  }
  // Everything above the three standard streams goes, whether or not the
  // parent's other threads remembered O_CLOEXEC; the report pipe closes
  // itself at exec.
  if (s.report_fd > 3) ::close_range(3, static_cast<unsigned>(s.report_fd) - 1, 0);
  ::close_range(static_cast<unsigned>(s.report_fd) + 1, ~0U, 0);
  if (s.working_dir != nullptr && ::chdir(s.working_dir) != 0) child_fail(s.report_fd, errno);
  ::execve(s.program, s.argv, s.envp);
  child_fail(s.report_fd, errno);
}

// Forks and execs the child; returns its pid once the exec has happened, or
// the errno of what failed.
std::expected<pid_t, int> spawn_child(ChildSetup setup) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  setup.parent = ::getpid();
  setup.report_fd = report_write.get();

  // No signal handler of ours may run in the child before it has reset them.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  if (pid == 0) become_child(setup);
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return std::unexpected(fork_errno);
  // The group is set on both sides, so a kill of the group right after this
  // returns cannot miss the child.
  ::setpgid(pid, pid);

  report_write.reset();
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;  // the exec closed the pipe
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(n == sizeof child_errno ? child_errno : EIO);
}

std::vector<std::string> build_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (changes.contains(name)) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

void reap_blocking(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<ProcessOutcome> run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const ProcessOptions& options) {
  using Clock = std::chrono::steady_clock;

  CappedReader out;
  CappedReader err;
  out.limit = options.stdout_limit;
  err.limit = options.stderr_limit;
  Fd out_write;
  Fd err_write;
  for (auto [reader, write_end] : {std::pair{&out, &out_write}, std::pair{&err, &err_write}}) {
    if (reader->limit == 0) continue;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(os_error("Cannot create pipe", errno));
    reader->fd.reset(p[0]);
    write_end->reset(p[1]);
    ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
  }

  std::string program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program_text.data());
  std::vector<std::string> arg_copies(args);
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_entries = build_environment(options.env);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildSetup setup;
  setup.program = program_text.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.out_fd = out_write.get();
  setup.err_fd = err_write.get();
  setup.working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;

  const auto started = Clock::now();
  std::unique_lock live_lock(live_children().mutex);
  if (live_children().ending) return fail("Cannot start " + program_text + ": the program is ending");
  auto spawned = spawn_child(setup);
  if (!spawned) return fail(os_error(("Cannot start " + program_text).c_str(), spawned.error()));
  const pid_t pid = *spawned;
  live_children().groups.insert(pid);
  live_lock.unlock();
  const LiveChild live{pid};
  // Only the child may hold the write ends, or we would never see the end of
  // the pipes.
  out_write.reset();
  err_write.reset();

  ProcessOutcome outcome;
  const auto deadline = started + options.timeout;
  const auto interval = std::max(options.poll_interval, std::chrono::milliseconds(1));
  bool reaped = false;
  int status = 0;

  auto wait_for_output = [&](std::chrono::milliseconds wait) {
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    for (CappedReader* r : {&out, &err}) {
      if (r->open()) fds[n++] = pollfd{r->fd.get(), POLLIN, 0};
    }
    if (n == 0) {
      // Nothing to read: just wait out the interval.
      if (wait.count() > 0) ::poll(nullptr, 0, static_cast<int>(wait.count()));
      return;
    }
    ::poll(fds.data(), n, static_cast<int>(wait.count()));
    out.drain_available();
    err.drain_available();
  };

  for (;;) {
    if (!reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        // Whatever the child left behind in its group goes with it; only that
        // can still hold our pipes open.
        ::kill(-pid, SIGKILL);
      } else if (w < 0 && errno != EINTR) {
        int e = errno;
        ::kill(-pid, SIGKILL);
        reap_blocking(pid, &status);
        return fail(os_error("Cannot watch child process", e));
      }
    }
    if (reaped && !out.open() && !err.open()) break;

    const auto now = Clock::now();
    if (now >= deadline) {
      if (!reaped) {
        outcome.timed_out = true;
        ::kill(-pid, SIGKILL);
        reap_blocking(pid, &status);
        reaped = true;
      }
      // Keep what is already in the pipes; a descendant that left the group
      // may hold them open for ever, so no further waiting.
      out.drain_available();
      err.drain_available();
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    // Once the child is gone the pipes end as soon as its group is dead: wait
    // on them directly instead of in steps.
    wait_for_output(reaped ? left : std::min(interval, left));
  }

  if (!outcome.timed_out) {
    if (WIFEXITED(status)) {
      outcome.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      outcome.term_signal = WTERMSIG(status);
    }
  } else {
    outcome.term_signal = SIGKILL;
  }
  outcome.stdout_text = std::move(out.kept);
  outcome.stderr_text = std::move(err.kept);
  outcome.stdout_truncated = out.truncated;
  outcome.stderr_truncated = err.truncated;
  return outcome;
}

void end_all_children() {
  std::lock_guard lock(live_children().mutex);
  live_children().ending = true;
  for (pid_t group : live_children().groups) ::kill(-group, SIGKILL);
}

std::optional<std::filesystem::path> find_in_path(const std::string& name, const std::string& path_list) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace vantrel::platform
