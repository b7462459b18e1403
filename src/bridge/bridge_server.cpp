// The bridge's HTTP/1.1 layer: the loopback listener, the workers and the
// wire side of one connection. Boost.Beast parses requests (its headers stay
// inside this file); the socket itself is a plain descriptor read through a
// small stream that waits with poll() against a deadline, so every wait is
// bounded: the time to the end of a request header, the idle time before a
// request, and the longest pause while a body is read or a reply is sent.
//
// Replies are written by hand: status line, Server, Date, Content-Type and
// Content-Length, nothing else, so every refusal is byte-identical but for
// Date. A connection whose request body was not read to its end is not
// reused: the reply is sent, the sending side shut, and what the peer still
// sends is drained briefly before the socket is closed, so the peer reads the
// reply instead of a reset.
#include "bridge/bridge_server.h"
#include "base/ascii.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/version.hpp>

#include "bridge/bridge_request.h"

namespace vantrel::bridge {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

struct BridgeListener::Impl {
  int fd = -1;
  int stop_fd = -1;
  std::uint16_t port = 0;
  // Workers waiting for a connection; an idle keep-alive connection gives
  // way only when none is waiting.
  std::atomic<int> waiting_workers{0};

  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }
};

std::uint16_t BridgeListener::port() const { return impl_->port; }

void BridgeListener::stop_for_testing() const {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->stop_fd, &one, sizeof one);
}

namespace {

constexpr std::string_view SERVER_TOKEN = BOOST_BEAST_VERSION_STRING;
constexpr std::size_t DRAIN_LIMIT_BYTES = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds DRAIN_TIME{1000};
constexpr std::size_t READ_BUFFER_BYTES = 256 * 1024;

// ---------------------------------------------------------------------------
// Listening socket

Result<std::shared_ptr<BridgeListener::Impl>> bind_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  auto impl = std::make_shared<BridgeListener::Impl>();
  impl->fd = fd;
  int one = 1;
  // SO_REUSEADDR only: restarting while old connections linger in TIME_WAIT
  // must work, but a port another process listens on must stay refused
  // (SO_REUSEPORT would let a second instance share it).
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(std::string("setsockopt: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(std::string("bind: ") + std::strerror(errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) return fail(std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail(std::string("getsockname: ") + std::strerror(errno));
  }
  impl->port = ntohs(addr.sin_port);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
  return impl;
}

#ifdef VANTREL_TEST_BUILD
std::vector<std::uint16_t> ports_from_environment() {
  std::vector<std::uint16_t> ports;
  const char* text = std::getenv("VANTREL_BRIDGE_PORTS");
  if (text == nullptr) return ports;
  std::string_view rest(text);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    char* end = nullptr;
    unsigned long value = std::strtoul(item.c_str(), &end, 10);
    if (!item.empty() && end != nullptr && *end == '\0' && value <= 65535) {
      ports.push_back(static_cast<std::uint16_t>(value));
    }
  }
  return ports;
}
#endif

// ---------------------------------------------------------------------------
// A socket descriptor as a Beast SyncReadStream/SyncWriteStream whose every
// wait is bounded.

class FdStream {
 public:
  using executor_type = net::any_io_executor;

  explicit FdStream(int fd) : fd_(fd) {}

  // Reads must finish by `deadline` (the request header).
  void set_deadline(Clock::time_point deadline) {
    deadline_ = deadline;
    pause_limit_.reset();
  }
  // Each read or write may wait at most `limit` (a body, a reply).
  void set_pause_limit(std::chrono::milliseconds limit) { pause_limit_ = limit; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    auto it = net::buffer_sequence_begin(buffers);
    auto end = net::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      net::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      if (!wait_for(POLLIN, ec)) return 0;
      ssize_t n;
      do {
        n = ::recv(fd_, b.data(), b.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      if (n == 0) ec = net::error::eof;
      return static_cast<std::size_t>(n);
    }
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    auto it = net::buffer_sequence_begin(buffers);
    auto end = net::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      net::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (!wait_for(POLLOUT, ec)) return 0;
      ssize_t n;
      do {
        n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = beast::error_code(errno, beast::system_category());
        return 0;
      }
      return static_cast<std::size_t>(n);
    }
    return 0;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // Sends all of `bytes` or fails.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      beast::error_code ec;
      std::size_t n = write_some(net::const_buffer(bytes.data(), bytes.size()), ec);
      if (ec) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  executor_type get_executor() { return {}; }

 private:
  bool wait_for(short events, beast::error_code& ec) {
    Clock::time_point until = pause_limit_ ? Clock::now() + *pause_limit_ : deadline_;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left < 0) left = 0;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r == 0) {
        ec = beast::error::timeout;
        return false;
      }
      if (errno != EINTR) {
        ec = beast::error_code(errno, beast::system_category());
        return false;
      }
    }
  }

  int fd_;
  Clock::time_point deadline_ = Clock::now();
  std::optional<std::chrono::milliseconds> pause_limit_;
};

// ---------------------------------------------------------------------------
// Replies

std::string http_date() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // Written by hand: strftime's names follow the process locale.
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday], tm.tm_mday,
                MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::string reply_bytes(int status, std::string_view body) {
  std::string out;
  out.reserve(160 + body.size());
  out += status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 403 Forbidden\r\n";
  out += "Server: ";
  out += SERVER_TOKEN;
  out += "\r\nDate: ";
  out += http_date();
  out += "\r\nContent-Type: ";
  out += BRIDGE_CONTENT_TYPE;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

bool send_reply(FdStream& stream, const Result<nlohmann::json>& result, std::chrono::milliseconds pause_limit) {
  auto [status, body] = bridge_reply(result);
  stream.set_pause_limit(pause_limit);
  return stream.send_all(reply_bytes(status, body));
}

// Shuts the sending side and reads what the peer still sends for a moment,
// so that a reply sent before the end of an unread body is not lost to a
// connection reset.
void drain_before_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto until = Clock::now() + DRAIN_TIME;
  std::size_t drained = 0;
  char sink[16384];
  while (drained < DRAIN_LIMIT_BYTES) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// Waits for the first byte of a connection's first request; false on
// time-out, or when the listener is being stopped.
bool wait_readable(int fd, std::chrono::milliseconds timeout, const BridgeListener* listener) {
  pollfd p[2] = {{fd, POLLIN, 0}, {listener != nullptr ? listener->impl()->stop_fd : -1, POLLIN, 0}};
  int r;
  do {
    r = ::poll(p, 2, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0 && p[1].revents == 0;
}

// Waits for the first byte of the next request on a connection that has
// already served one. Gives up when it idles out, or at once when another
// connection is waiting and no worker is free to take it.
bool await_next_request(int fd, const BridgeLimits& limits, const BridgeListener* listener) {
  auto until = Clock::now() + limits.idle_timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p[3] = {{fd, POLLIN, 0},
                   {listener != nullptr ? listener->impl()->fd : -1, POLLIN, 0},
                   {listener != nullptr ? listener->impl()->stop_fd : -1, POLLIN, 0}};
    int r = ::poll(p, 3, static_cast<int>(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0 || p[2].revents != 0) return false;
    if (p[0].revents != 0) return true;
    if (p[1].revents != 0) {
      if (listener->impl()->waiting_workers.load() == 0) return false;
      // Another worker will take it; look again shortly.
      pollfd only{fd, POLLIN, 0};
      int s = ::poll(&only, 1, 5);
      if (s > 0) return true;
    }
  }
}

// Serves one request; returns whether the connection may carry another.
bool serve_one(FdStream& stream, int fd, beast::flat_buffer& buffer, db::AppState& state, const BridgeLimits& limits) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(boost::none);  // each route reads against its own limit

  stream.set_deadline(Clock::now() + limits.header_deadline);
  beast::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    // A peer that closed between requests gets no reply; anything else
    // (malformed, too large, too slow) gets the refusal.
    if (ec != http::error::end_of_stream && ec != net::error::eof) {
      send_reply(stream, fail("Malformed request"), limits.body_pause_limit);
      // A peer that ran out of time gets no more of it.
      if (ec != beast::error::timeout) drain_before_close(fd);
    }
    return false;
  }

  auto& header = parser.get();
  BridgeRequest request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  std::size_t count = 0;
  for (const auto& field : header) {
    request.headers.push_back(BridgeHeader{std::string(field.name_string()), std::string(field.value())});
    ++count;
  }
  if (request.target.size() > limits.max_target_bytes || count > limits.max_header_count) {
    send_reply(stream, fail("Request header too large"), limits.body_pause_limit);
    drain_before_close(fd);
    return false;
  }
  if (auto length = parser.content_length()) request.content_length = *length;

  bool expects_continue = false;
  for (const auto& h : request.headers) {
    if (base::iequals_ascii(h.name, "expect") && base::iequals_ascii(h.value, "100-continue")) expects_continue = true;
  }
  bool body_failed = false;
  Clock::time_point window_start = Clock::now();
  std::size_t window_bytes = 0;
  request.body = [&](std::span<std::byte> out) -> Result<std::size_t> {
    if (parser.is_done() || out.empty()) return std::size_t{0};
    if (expects_continue) {
      expects_continue = false;
      stream.set_pause_limit(limits.body_pause_limit);
      if (!stream.send_all("HTTP/1.1 100 Continue\r\n\r\n")) {
        body_failed = true;
        return fail("Send failed");
      }
    }
    stream.set_pause_limit(limits.body_pause_limit);
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    // One read from the socket at a time, so the rate check below sees
    // every wait; a read may carry only framing (a chunk header).
    for (;;) {
      beast::error_code read_ec;
      http::read_some(stream, buffer, parser, read_ec);
      if (read_ec == http::error::need_buffer) read_ec = {};
      if (read_ec) {
        body_failed = true;
        return fail("Body read failed: " + read_ec.message());
      }
      std::size_t got = out.size() - body.size;
      window_bytes += got;
      if (Clock::now() - window_start >= limits.body_pause_limit) {
        if (window_bytes < limits.body_min_bytes_per_pause && !parser.is_done()) {
          body_failed = true;
          return fail("Body too slow");
        }
        window_start = Clock::now();
        window_bytes = 0;
      }
      if (got > 0 || parser.is_done()) return got;
    }
  };

  Result<nlohmann::json> result = fail("Unhandled");
  try {
    result = handle_bridge_request(state, request);
  } catch (...) {
    result = fail("Unexpected failure");
  }

  bool reusable = header.keep_alive() && parser.is_done() && !body_failed;
  if (!send_reply(stream, result, limits.body_pause_limit)) return false;
  if (!reusable && !body_failed && !parser.is_done()) drain_before_close(fd);
  return reusable;
}

}  // namespace

Result<BridgeListener> bind_bridge_listener_on(std::span<const std::uint16_t> ports) {
  for (std::uint16_t port : ports) {
    auto impl = bind_loopback(port);
    if (impl) return BridgeListener(std::move(*impl));
  }
  return fail("No local bridge port available");
}

Result<BridgeListener> bind_bridge_listener() {
#ifdef VANTREL_TEST_BUILD
  auto from_env = ports_from_environment();
  if (!from_env.empty()) return bind_bridge_listener_on(from_env);
#endif
  return bind_bridge_listener_on(BRIDGE_PORTS);
}

void serve_bridge_connection(int fd, db::AppState& state, const BridgeLimits& limits,
                             const BridgeListener* listener) {
  try {
    FdStream stream(fd);
    // Bounded, so that no line of the wire format (a chunk header with
    // endless extensions, say) can grow it without end.
    beast::flat_buffer buffer(READ_BUFFER_BYTES + limits.max_header_bytes);
    // Beast reads at most the buffer's free capacity per call; a roomy
    // buffer keeps large bodies from arriving in 512-byte reads.
    buffer.reserve(READ_BUFFER_BYTES);
    bool first = true;
    for (;;) {
      if (buffer.size() == 0) {
        // A fresh connection waits for its first request without giving
        // way; a reused one gives way to a waiting connection.
        bool ready = first ? wait_readable(fd, limits.idle_timeout, listener) : await_next_request(fd, limits, listener);
        if (!ready) return;
      }
      first = false;
      if (!serve_one(stream, fd, buffer, state, limits)) return;
    }
  } catch (...) {
    // Nothing may leave a worker; the connection is dropped.
  }
}

void serve_bridge_requests(const BridgeListener& listener, db::AppState& state, const BridgeLimits& limits) {
  const auto& impl = listener.impl();
  for (;;) {
    try {
      pollfd p[2] = {{impl->fd, POLLIN, 0}, {impl->stop_fd, POLLIN, 0}};
      impl->waiting_workers.fetch_add(1);
      int r = ::poll(p, 2, -1);
      impl->waiting_workers.fetch_sub(1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      int fd = ::accept4(impl->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Another worker took it, or the process is out of descriptors for
        // a moment: do not spin.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        continue;
      }
      int one = 1;
      // Without it a keep-alive reply waits for the peer's delayed ACK.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve_bridge_connection(fd, state, limits, &listener);
      ::close(fd);
    } catch (...) {
      // Nothing may leave a worker.
    }
  }
}

void spawn_bridge_thread(const BridgeListener& listener, db::AppState& state) {
  for (int i = 0; i < BRIDGE_WORKERS; ++i) {
    try {
      std::thread([listener, &state] { serve_bridge_requests(listener, state); }).detach();
    } catch (...) {
      std::abort();  // start-up has not finished; the program cannot run without its bridge
    }
  }
}

}  // namespace vantrel::bridge
