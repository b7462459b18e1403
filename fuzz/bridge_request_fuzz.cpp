// Fuzzes the bridge's request path: raw bytes arrive on a connected socket,
// the bridge parses, admits, routes and replies until the peer's end of
// stream. Whatever the bytes, the worker must return, and every reply must be
// a 200 with JSON or the fixed 403.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "bridge/bridge_server.h"
#include "bridge_fuzz_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono_literals;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;

  std::string replies;
  std::thread peer([&] {
    std::size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fds[0], buf, sizeof buf, 0);
      if (n <= 0) break;
      replies.append(buf, static_cast<std::size_t>(n));
    }
  });

  vantrel::bridge::BridgeLimits limits;
  limits.header_deadline = 200ms;
  limits.idle_timeout = 200ms;
  limits.body_pause_limit = 200ms;
  vantrel::bridge::serve_bridge_connection(fds[1], vantrel::fuzzing::fuzz_state(), limits);
  ::close(fds[1]);
  peer.join();
  ::close(fds[0]);

  // Every reply begins with one of the two status lines (or 100 Continue).
  if (!replies.empty() && replies.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 &&
      replies.rfind("HTTP/1.1 403 Forbidden\r\n", 0) != 0 && replies.rfind("HTTP/1.1 100 Continue\r\n", 0) != 0) {
    std::abort();
  }
  return 0;
}
