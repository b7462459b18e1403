// Descriptor starvation for the servers' tests: while a DescriptorFreeze
// lives, the process cannot open one more descriptor (accept fails with
// EMFILE), as when a program has used up its limit. Header-only.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

namespace vantrel::testing {

class DescriptorFreeze {
 public:
  DescriptorFreeze() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // The lowest free descriptor number becomes the limit, so every new
    // descriptor would be at or above it.
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(probe);
    rlimit frozen = saved_;
    frozen.rlim_cur = static_cast<rlim_t>(probe);
    ::setrlimit(RLIMIT_NOFILE, &frozen);
  }
  ~DescriptorFreeze() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // True when no descriptor can be opened now.
  bool holds() const {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }
  DescriptorFreeze(const DescriptorFreeze&) = delete;
  DescriptorFreeze& operator=(const DescriptorFreeze&) = delete;

 private:
  rlimit saved_{};
};

// User and system CPU time of the whole process so far.
inline std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return std::chrono::duration_cast<std::chrono::microseconds>(micros(usage.ru_utime) + micros(usage.ru_stime));
}

}  // namespace vantrel::testing
