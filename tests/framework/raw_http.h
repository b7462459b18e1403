// Plain sockets on 127.0.0.1 for the framework's tests: a client that sends
// bytes exactly as written (duplicate or odd headers included), and a
// one-thread server that records what reached it and answers from a script.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

// Returns a connected descriptor that the caller must close. On a failed connect the descriptor is
// closed here before the throw.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  // A recv on this socket gives up after ten seconds without data, so a silent peer cannot hang a
  // test.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

// Sends `request` and reads until the peer closes.
inline std::string raw_request(std::uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string response;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the peer closed, negative an error or the timeout. All end the loop, and whatever
    // arrived before is still returned.
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return response;
}

// An empty result means either an empty body or no blank line after the header.
inline std::string response_body(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

inline int response_status(const std::string& response) {
  if (response.size() < 12) return 0;
  // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, hence the minimum of 12 bytes above;
  // non-numeric text there makes stoi throw.
  return std::stoi(response.substr(9, 3));
}

// Accepts connections on 127.0.0.1:<ephemeral>; each gets `handler` with the
// bytes read until the end of the header and any body promised by
// Content-Length, and the handler's answer is written back.
class ScriptedServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // for port().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedServer() {
    // Set before the shutdown, because run() returns from a failed accept only if it sees this
    // flag. The join then waits for a request still being answered.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Returns a copy made under the lock, since the server thread may be appending.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      // Counted before anything is read, so this can run ahead of requests().
      ++connections_;
      std::string request;
      char buffer[65536];
      timeval timeout{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      for (;;) {
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          for (const char* key : {"Content-Length: ", "content-length: "}) {
            // A match past the header's end is body text and is ignored.
            if (auto at = request.find(key); at != std::string::npos && at < end) {
              length = std::stoul(request.substr(at + std::string(key).size()));
            }
          }
          // With the blank line at offset 40 and a length of 5, reading stops once 49 bytes are
          // in.
          if (request.size() >= end + 4 + length) break;
        }
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        // A request cut short by a close or five silent seconds is still recorded and answered.
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the answer goes out, so a client holding its answer finds its request
        // listed. The lock is released before the handler runs.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      const std::string answer = handler_(request);
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vantrel::testing
