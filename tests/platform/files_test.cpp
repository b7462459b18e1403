// The shared file helpers: opening a regular file under the no-link rule, also
// where openat2 fails (a kernel without it answers ENOSYS, some container
// filters EPERM), and replacing a file through a temporary sibling.
#include "platform/files.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "support/temp_dir.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;

// From here on this process's openat2 fails with `err`.
bool refuse_openat2(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What open_regular_file made of `path` under the no-link rule.
char outcome(const fs::path& path) {
  auto file = open_regular_file(path, LinkRule::NoneAnywhere);
  if (file) return S_ISREG(file->info.st_mode) ? 'o' : '?';  // opened
  return file.error().not_regular() ? 'n' : 'r';                // not regular, refused
}

class OpenRegularFile : public ::testing::Test {
 protected:
  OpenRegularFile() {
    testing::write_file(root / "real" / "f.mp4", "bytes");
    fs::create_directory_symlink(root / "real", root / "linked");
    fs::create_symlink(root / "real" / "f.mp4", root / "real" / "link.mp4");
    ::mkfifo((root / "real" / "fifo").c_str(), 0600);
    fs::create_directories(root / "real" / "folder");
  }

  // One letter per case, in this order.
  std::string outcomes() {
    std::string out;
    for (const char* name : {"real/f.mp4", "linked/f.mp4", "real/link.mp4", "real/fifo", "real/folder", "real/none"}) {
      out += outcome(root / name);
    }
    return out;
  }

  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
};

TEST_F(OpenRegularFile, RefusesLinksAnywhereWithOrWithoutOpenat2) {
  // The file opens; a linked folder on the way and a link at the end are
  // refused; a FIFO (opened without blocking) and a folder are not regular.
  EXPECT_EQ(outcomes(), "orrnnr");

  for (int err : {EPERM, ENOSYS}) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      std::string report = "no filter";
      if (refuse_openat2(err)) {
        open_how how{};
        how.flags = O_RDONLY;
        const long probe = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
        report = probe == -1 && errno == err ? outcomes() : "filter not applied";
      }
      (void)!::write(pipe_fds[1], report.data(), report.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[64];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(report, "orrnnr") << (err == EPERM ? "EPERM" : "ENOSYS");
  }
}

TEST(ReplaceFile, ReplacesWholeOrLeavesTheOldFile) {
  testing::TempDir dir;
  const fs::path target = dir / "out.txt";
  testing::write_file(target, "old");
  auto count_entries = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++n;
    return n;
  };

  // A filler that fails half-way: the old file stays, no temporary is left.
  auto failed = replace_file(target, [](int fd) -> Result<void> {
    if (auto w = write_all(fd, "ne", 2); !w) return w;
    return fail("disk full");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "disk full");
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_EQ(count_entries(), 1u);

  ASSERT_TRUE(replace_file(target, std::string_view("new"), 0600));
  EXPECT_EQ(testing::read_file(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(count_entries(), 1u);

  ASSERT_TRUE(replace_file_with_copy(target, dir / "copy.txt"));
  EXPECT_EQ(testing::read_file(dir / "copy.txt"), "new");
  EXPECT_FALSE(replace_file_with_copy(dir / "missing", dir / "copy.txt"));
  EXPECT_EQ(count_entries(), 2u);
}

}  // namespace
}  // namespace vantrel::platform
