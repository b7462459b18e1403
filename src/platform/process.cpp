// POSIX implementation of the child-process runner. The child is started with
// posix_spawn (no fork of a large, threaded parent, no shell), in its own
// process group so that one kill(-pgid) reaches everything it started. The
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
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace vantrel::platform {

namespace {

std::string os_error(const char* what, int err) {
  return std::string(what) + ": " + std::error_code(err, std::generic_category()).message();
}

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

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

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

  SpawnFileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail("Cannot prepare child process");

  int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  for (auto [fd, write_end] : {std::pair{STDOUT_FILENO, &out_write}, std::pair{STDERR_FILENO, &err_write}}) {
    if (rc != 0) break;
    if (write_end->get() >= 0) {
      rc = ::posix_spawn_file_actions_adddup2(actions.get(), write_end->get(), fd);
    } else {
      rc = ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", O_WRONLY, 0);
    }
  }
  // Everything above the three standard streams goes, whether or not the
  // caller's other threads remembered O_CLOEXEC.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (rc == 0 && options.working_dir) {
    rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_dir->c_str());
  }
  if (rc != 0) return fail(os_error("Cannot prepare child process", rc));

  // Own process group; no blocked signals and default dispositions, so an
  // ignored SIGPIPE of ours does not leak into the child.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  rc = ::posix_spawnattr_setflags(attr.get(),
                                  POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc != 0) return fail(os_error("Cannot prepare child process", rc));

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

  const auto started = Clock::now();
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program_text.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return fail(os_error(("Cannot start " + program_text).c_str(), rc));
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
