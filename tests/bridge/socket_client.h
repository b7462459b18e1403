// A raw HTTP/1.1 client on 127.0.0.1 for the bridge's socket tests: it sends
// exactly the bytes a test gives and reads replies by Content-Length, with a
// receive time-out so a broken server fails the test instead of hanging it.
// Also a harness that runs the bridge's two workers on a listener of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge_server.h"

namespace vantrel::testing {

struct HttpReply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  // The head without its Date line.
  std::string head_without_date() const {
    std::string out;
    std::size_t pos = 0;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(pos, end - pos);
      if (line.rfind("Date: ", 0) != 0) out += line + "\n";
      pos = end + 2;
    }
    return out;
  }
};

class SocketClient {
 public:
  // `receive_buffer` (bytes) shrinks the socket's receive buffer, for a peer
  // that lets replies pile up.
  explicit SocketClient(std::uint16_t port, int timeout_ms = 5000, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // One reply, or nothing when the connection closed or timed out first.
  std::optional<HttpReply> read_reply() {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    HttpReply reply;
    reply.head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    reply.status = std::stoi(reply.head.substr(9, 3));
    std::size_t length = 0;
    auto cl = reply.head.find("Content-Length: ");
    if (cl != std::string::npos) length = std::stoul(reply.head.substr(cl + 16));
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
  }
  int fd() const { return fd_; }
  // True when the server closed the connection (EOF) within the time-out.
  bool closed_by_peer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// The bridge's two workers on a listener bound to a free port; stopped and
// joined when the harness goes.
class BridgeHarness {
 public:
  BridgeHarness(db::AppState& state, bridge::BridgeLimits limits = {}) {
    const std::uint16_t any[] = {0};
    auto listener = bridge::bind_bridge_listener_on(any);
    if (!listener) throw std::runtime_error(listener.error().message());
    listener_.emplace(*listener);
    state.bridge_port = listener_->port();
    for (int i = 0; i < bridge::BRIDGE_WORKERS; ++i) {
      workers_.emplace_back([this, &state, limits] { bridge::serve_bridge_requests(*listener_, state, limits); });
    }
  }
  ~BridgeHarness() {
    listener_->stop_for_testing();
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return listener_->port(); }

 private:
  std::optional<bridge::BridgeListener> listener_;
  std::vector<std::thread> workers_;
};

}  // namespace vantrel::testing
