// The child-process runner against real children started through /bin/sh:
// time-outs that reach grandchildren, output that is capped without
// blocking the child, and the isolation the child gets (stdin, descriptors,
// process group, environment, working folder).
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;

ProcessOutcome run_sh(const std::string& script, ProcessOptions options = {}) {
  auto r = run_process("/bin/sh", {"-c", script}, options);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
  return r ? *r : ProcessOutcome{};
}

// True once `pid` is gone or only a zombie waiting for its new parent.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProcess, TimeOutKillsTheGroupIncludingAGrandchildHoldingThePipe) {
  ProcessOptions options;
  options.timeout = 300ms;
  options.poll_interval = 20ms;
  auto begin = std::chrono::steady_clock::now();
  // The shell starts a grandchild that inherits stdout, tells us its pid, and
  // waits for it.
  ProcessOutcome o = run_sh("sleep 30 & echo $!; wait", options);
  auto took = std::chrono::steady_clock::now() - begin;

  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.exit_code.has_value());
  EXPECT_FALSE(o.succeeded());
  EXPECT_LT(took, 5s);
  pid_t grandchild = std::stoi(o.stdout_text);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunProcess, ChildThatExitsLeavingAGrandchildOnThePipeEndsAtOnce) {
  ProcessOptions options;
  options.timeout = 10s;
  auto begin = std::chrono::steady_clock::now();
  ProcessOutcome o = run_sh("sleep 30 & echo $!", options);
  auto took = std::chrono::steady_clock::now() - begin;

  EXPECT_TRUE(o.succeeded());
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(process_gone(std::stoi(o.stdout_text)));
}

TEST(RunProcess, ChattyChildDoesNotBlockAndOutputIsCapped) {
  ProcessOptions options;
  options.timeout = 20s;
  options.stdout_limit = 1000;
  options.stderr_limit = 10;
  // Far more than a pipe buffer on both streams, then a marker that must not
  // be kept because the cap was reached long before.
  ProcessOutcome o = run_sh("head -c 4000000 /dev/zero; head -c 3000000 /dev/zero >&2; echo end", options);

  EXPECT_TRUE(o.succeeded());
  EXPECT_EQ(o.stdout_text, std::string(1000, '\0'));
  EXPECT_EQ(o.stderr_text, std::string(10, '\0'));
  EXPECT_TRUE(o.stdout_truncated);
  EXPECT_TRUE(o.stderr_truncated);
}

TEST(RunProcess, OutputUnderTheCapIsKeptWhole) {
  ProcessOutcome o = run_sh("printf 'out\\nput'; printf 'err' >&2; exit 3");
  EXPECT_EQ(o.stdout_text, "out\nput");
  EXPECT_EQ(o.stderr_text, "err");
  EXPECT_FALSE(o.stdout_truncated);
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_FALSE(o.succeeded());
}

TEST(RunProcess, DiscardedStreamsGoNowhere) {
  ProcessOptions options;
  options.stdout_limit = 0;
  ProcessOutcome o = run_sh("echo hidden; echo shown >&2", options);
  EXPECT_TRUE(o.succeeded());
  EXPECT_EQ(o.stdout_text, "");
  EXPECT_EQ(o.stderr_text, "shown\n");
}

TEST(RunProcess, ChildEndedBySignalReportsIt) {
  ProcessOutcome o = run_sh("kill -TERM $$");
  EXPECT_FALSE(o.timed_out);
  EXPECT_FALSE(o.exit_code.has_value());
  EXPECT_EQ(o.term_signal, SIGTERM);
}

TEST(RunProcess, StandardInputIsClosed) {
  ProcessOptions options;
  options.timeout = 5s;
  auto r = run_process("/bin/cat", {}, options);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->succeeded());
  EXPECT_EQ(r->stdout_text, "");
}

TEST(RunProcess, NoOtherDescriptorIsInherited) {
  // A descriptor of ours without close-on-exec, as a careless library might
  // leave one.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 200), 200);
  auto r = run_process("/bin/ls", {"/proc/self/fd"}, {});
  ::close(200);
  ::close(leaked);
  ASSERT_TRUE(r.has_value());
  std::istringstream names(r->stdout_text);
  for (std::string name; std::getline(names, name);) {
    // 0-2 are the standard streams; 3 is ls's own handle on the folder.
    EXPECT_TRUE(name == "0" || name == "1" || name == "2" || name == "3") << name;
  }
}

TEST(RunProcess, ChildLeadsItsOwnProcessGroup) {
  auto r = run_process("/bin/cat", {"/proc/self/stat"}, {});
  ASSERT_TRUE(r.has_value());
  std::string rest = r->stdout_text.substr(r->stdout_text.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string state;
  long ppid = 0;
  long pgrp = 0;
  fields >> state >> ppid >> pgrp;
  long pid = std::stol(r->stdout_text);
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(pgrp, static_cast<long>(::getpgrp()));
}

TEST(RunProcess, EnvironmentChangesAndWorkingFolder) {
  testing::TempDir dir;
  ::setenv("VANTREL_PROCESS_TEST_DROP", "x", 1);
  ProcessOptions options;
  options.env["VANTREL_PROCESS_TEST_SET"] = "a b;c";
  options.env["VANTREL_PROCESS_TEST_DROP"] = std::nullopt;
  options.working_dir = dir.path();
  ProcessOutcome o = run_sh("pwd; env", options);
  ::unsetenv("VANTREL_PROCESS_TEST_DROP");

  EXPECT_EQ(o.stdout_text.substr(0, o.stdout_text.find('\n')), std::filesystem::canonical(dir.path()).string());
  EXPECT_NE(o.stdout_text.find("\nVANTREL_PROCESS_TEST_SET=a b;c\n"), std::string::npos);
  EXPECT_EQ(o.stdout_text.find("VANTREL_PROCESS_TEST_DROP"), std::string::npos);
  EXPECT_NE(o.stdout_text.find("\nPATH="), std::string::npos);  // the rest is inherited
}

// A program killed outright (SIGKILL: no handler, no clean-up of its own)
// while a child runs must not leave the child running on, whichever thread
// started it. The program here is a forked copy of this test process.
TEST(RunProcess, AChildDoesNotOutliveTheKilledProgram) {
  for (bool on_worker_thread : {false, true}) {
    SCOPED_TRACE(on_worker_thread ? "started on a worker thread" : "started on the main thread");
    testing::TempDir dir;
    const std::string pid_file = (dir / "child.pid").string();
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      auto run = [&] {
        ProcessOptions options;
        options.timeout = 60s;
        (void)run_process("/bin/sh", {"-c", "echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file +
                                                "; exec sleep 60"},
                          options);
      };
      if (on_worker_thread) {
        std::thread worker(run);
        worker.join();
      } else {
        run();
      }
      ::_exit(0);
    }
    pid_t child = 0;
    for (int i = 0; i < 1000 && child == 0; ++i) {
      std::ifstream in(pid_file);
      if (!(in >> child)) child = 0;
      if (child == 0) std::this_thread::sleep_for(10ms);
    }
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    ASSERT_GT(child, 0) << "the child never started";
    const bool gone = process_gone(child);
    if (!gone) ::kill(child, SIGKILL);
    EXPECT_TRUE(gone) << "the child outlived the program";
  }
}

// The program's end: every running child's group is killed at once (a
// grandchild included), its run returns as killed, and no child starts after.
// In a forked process, as the refusal lasts for the rest of the process.
TEST(RunProcess, EndingTheProgramEndsEveryChildAndStartsNoMore) {
  testing::TempDir dir;
  const std::string pid_file = (dir / "grandchild.pid").string();
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    Result<ProcessOutcome> outcome = fail("not run");
    std::thread worker([&] {
      ProcessOptions options;
      options.timeout = 60s;
      outcome = run_process("/bin/sh", {"-c", "sleep 60 & echo $! > " + pid_file + ".tmp; mv " + pid_file + ".tmp " +
                                                  pid_file + "; wait"},
                            options);
    });
    while (::access(pid_file.c_str(), F_OK) != 0) std::this_thread::sleep_for(10ms);
    end_all_children();
    worker.join();
    // 1: the run did not end as killed; 2: a child started after the end.
    int code = 0;
    if (!outcome || outcome->timed_out || outcome->term_signal != SIGKILL) code = 1;
    if (run_process("/bin/true", {}, {})) code = 2;
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(program, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  const bool gone = process_gone(grandchild);
  if (!gone) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(gone) << "the grandchild outlived the end";
}

TEST(RunProcess, ArgumentsReachTheChildVerbatim) {
  // No shell between us and the child: quotes, globs and semicolons stay text.
  auto r = run_process("/usr/bin/printf", {"%s|", "a b", "*", "$(id)", "; rm -rf /"}, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text, "a b|*|$(id)|; rm -rf /|");
}

TEST(RunProcess, MissingProgramOrFolderIsAnError) {
  testing::TempDir dir;
  auto missing = run_process(dir / "no-such-program", {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("Cannot start"), std::string::npos);

  ProcessOptions options;
  options.working_dir = dir / "no-such-folder";
  EXPECT_FALSE(run_process("/bin/true", {}, options).has_value());
}

TEST(FindInPath, Table) {
  testing::TempDir dir;
  auto make = [&](const std::string& rel, mode_t mode) {
    testing::write_file(dir / rel, "#!/bin/sh\n");
    ::chmod((dir / rel).c_str(), mode);
  };
  make("a/tool", 0644);  // not executable
  make("b/tool", 0755);
  make("c/tool", 0755);
  std::filesystem::create_directories(dir / "d/tool");  // a folder, not a file
  const std::string a = (dir / "a").string();
  const std::string b = (dir / "b").string();
  const std::string c = (dir / "c").string();
  const std::string d = (dir / "d").string();

  struct Case {
    std::string name;
    std::string path_list;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"tool", a + ":" + b + ":" + c, dir / "b/tool"},
      {"tool", c + ":" + b, dir / "c/tool"},
      {"tool", d + "::" + b, dir / "b/tool"},
      {"tool", a + ":" + d, std::nullopt},
      {"tool", "", std::nullopt},
      {"b/tool", dir.path().string(), std::nullopt},
      {"", b, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_in_path(c.name, c.path_list), c.expected) << c.name << " in " << c.path_list;
  }
}

}  // namespace
}  // namespace vantrel::platform
