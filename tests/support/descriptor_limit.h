// Descriptor starvation for the servers' tests: while a DescriptorFreeze
// lives, the process cannot open one more descriptor (accept fails with
// EMFILE), as when a program has used up its limit. Header-only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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

// What a server on loopback `port` costs while it is out of descriptors:
// four clients connect and send `request` while nothing can be accepted, and
// the process CPU time of one second then is returned. The sockets are made
// before the freeze and returned in `clients`, to read the replies that should
// come once descriptors are free again.
inline std::chrono::microseconds cpu_while_out_of_descriptors(std::uint16_t port, const std::string& request,
                                                              std::vector<int>& clients) {
  using namespace std::chrono_literals;
  for (int i = 0; i < 4; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  DescriptorFreeze freeze;
  EXPECT_TRUE(freeze.holds());
  for (int fd : clients) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  std::this_thread::sleep_for(100ms);
  const auto before = process_cpu_time();
  std::this_thread::sleep_for(1000ms);
  return process_cpu_time() - before;
}

// The first bytes a client receives within five seconds ("" when none).
inline std::string first_reply_bytes(int fd) {
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace vantrel::testing
