// The bridge's HTTP/1.1 layer: the loopback listener, the connection thread,
// the workers and the wire side of one request. Boost.Beast parses requests
// (its headers stay inside this file).
//
// The connection thread owns every connection that is not being served: it
// accepts, reads request headers without blocking, closes connections that
// stay silent or idle, refuses headers that are too large or too slow, and
// lingers over connections being closed. A connection whose header is
// complete is queued for the two workers, which read the body (through a
// small stream over the descriptor that waits with poll() against a
// deadline), run the request and send the reply; a kept-alive connection then
// goes back to the connection thread with whatever of the next request it
// already brought.
//
// Replies are written by hand: status line, Server, Date, Content-Type and
// Content-Length, nothing else, so every refusal is byte-identical but for
// Date. A refused request closes its connection. Before a connection is
// closed after a reply, its sending side is shut and what the peer still
// sends is drained for a moment on the connection thread, so the peer reads
// the reply instead of a reset.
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

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/buffers_to_string.hpp>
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

namespace {

// A connection between two requests: its descriptor and what it has already
// sent of the next request.
struct Connection {
  int fd = -1;
  std::string bytes;
  // Connection thread only.
  bool draining = false;
  Clock::time_point since;                       // entered its current phase
  std::optional<Clock::time_point> first_byte;   // of the request being read
  std::size_t drained = 0;
};

}  // namespace

struct BridgeListener::Impl {
  int fd = -1;
  int stop_fd = -1;
  int wake_fd = -1;  // a worker handed a connection back
  std::uint16_t port = 0;

  std::mutex mutex;
  std::condition_variable ready_cv;
  std::deque<Connection> ready;      // header complete, waiting for a worker
  std::vector<Connection> returned;  // kept alive or closing, back from a worker
  std::size_t at_workers = 0;        // connections a worker is serving
  bool stopping = false;

  std::once_flag started;
  std::thread connections;

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    ready_cv.notify_all();
    if (stop_fd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd, &one, sizeof one);
    }
    if (connections.joinable()) connections.join();
    for (auto& c : ready) ::close(c.fd);
    for (auto& c : returned) ::close(c.fd);
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

std::uint16_t BridgeListener::port() const { return impl_->port; }

void BridgeListener::stop_for_testing() const {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->ready_cv.notify_all();
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->stop_fd, &one, sizeof one);
}

namespace {

constexpr std::string_view SERVER_TOKEN = BOOST_BEAST_VERSION_STRING;
constexpr std::size_t DRAIN_LIMIT_BYTES = 8 * 1024 * 1024;
constexpr std::chrono::milliseconds DRAIN_TIME{1000};
constexpr std::size_t READ_BUFFER_BYTES = 256 * 1024;
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MIN{10};
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MAX{1000};
constexpr int ACCEPTS_PER_ROUND = 64;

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
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0 || impl->wake_fd < 0) return fail(std::string("eventfd: ") + std::strerror(errno));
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
      ssize_t n;
      do {
        if (!wait_for(POLLIN, ec)) return 0;
        n = ::recv(fd_, b.data(), b.size(), 0);
      } while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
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
      ssize_t n;
      do {
        if (!wait_for(POLLOUT, ec)) return 0;
        n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      } while (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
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

// The refusal, sent without waiting (it is small enough for an empty socket
// buffer); used where no worker is involved.
void send_refusal_now(int fd) {
  auto [status, body] = bridge_reply(fail("Refused"));
  std::string bytes = reply_bytes(status, body);
  [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Shuts the sending side and reads what the peer still sends for a moment,
// so that a reply sent before the end of an unread body is not lost to a
// connection reset. Blocks the caller: only for serve_bridge_connection.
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
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

// ---------------------------------------------------------------------------
// The header phase: bytes of a request until its header is complete.

// Whether `bytes` hold the whole header of a request (the blank line that
// ends it; the parser decides later whether the header is well formed).
bool header_complete(std::string_view bytes) {
  return bytes.find("\r\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

enum class HeaderRead { kPending, kComplete, kClosed, kTooLarge };

// Reads what the socket has now (without waiting) into `c.bytes`.
HeaderRead read_header_bytes(Connection& c, const BridgeLimits& limits, Clock::time_point now) {
  char buf[16384];
  for (;;) {
    if (header_complete(c.bytes)) return HeaderRead::kComplete;
    if (c.bytes.size() > limits.max_header_bytes) return HeaderRead::kTooLarge;
    ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return HeaderRead::kPending;
      return HeaderRead::kClosed;
    }
    if (n == 0) return HeaderRead::kClosed;  // the peer went, mid-request or between requests
    if (!c.first_byte) c.first_byte = now;
    c.bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// When the connection thread next has to look at `c` without being woken.
Clock::time_point deadline_of(const Connection& c, const BridgeLimits& limits) {
  if (c.draining) return c.since + DRAIN_TIME;
  if (c.first_byte) return *c.first_byte + limits.header_deadline;
  return c.since + limits.idle_timeout;
}

// ---------------------------------------------------------------------------
// One request on a worker

enum class After { kKeep, kClose, kLinger };

// Serves the one request whose header is in `buffer`; says what becomes of
// the connection.
After serve_one(FdStream& stream, beast::flat_buffer& buffer, db::AppState& state, const BridgeLimits& limits) {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(boost::none);  // each route reads against its own limit

  // The header has arrived already: the parser may read only what is there.
  stream.set_deadline(Clock::now());
  beast::error_code ec;
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    send_reply(stream, fail("Malformed request"), limits.body_pause_limit);
    return After::kLinger;
  }

  auto& header = parser.get();
  BridgeRequest request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  std::size_t count = 0;
  std::size_t transfer_encodings = 0;
  bool transfer_encoding_ok = true;
  for (const auto& field : header) {
    request.headers.push_back(BridgeHeader{std::string(field.name_string()), std::string(field.value())});
    if (base::iequals_ascii(field.name_string(), "transfer-encoding")) {
      ++transfer_encodings;
      transfer_encoding_ok = transfer_encoding_ok && field.value() == "chunked";
    }
    ++count;
  }
  if (request.target.size() > limits.max_target_bytes || count > limits.max_header_count) {
    send_reply(stream, fail("Request header too large"), limits.body_pause_limit);
    return After::kLinger;
  }
  // A body is framed by its length or by plain chunking, nothing else: a
  // coding the parser would step over could make the routes and a proxy in
  // front disagree about where the body ends.
  if (transfer_encodings > 1 || !transfer_encoding_ok) {
    send_reply(stream, fail("Transfer-Encoding"), limits.body_pause_limit);
    return After::kLinger;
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

  // Only an answered request whose body was read to its end may be followed
  // by another on the same connection; a refusal ends it.
  bool reusable = result && header.keep_alive() && parser.is_done() && !body_failed;
  if (!send_reply(stream, result, limits.body_pause_limit)) return After::kClose;
  if (body_failed) return After::kClose;
  return reusable ? After::kKeep : After::kLinger;
}

// Serves the request of `c` on the calling thread; `c.bytes` becomes what
// the connection brought of the next request.
After serve_connection_request(Connection& c, db::AppState& state, const BridgeLimits& limits) {
  FdStream stream(c.fd);
  // Bounded, so that no line of the wire format (a chunk header with endless
  // extensions, say) can grow it without end.
  beast::flat_buffer buffer(READ_BUFFER_BYTES + limits.max_header_bytes);
  // Beast reads at most the buffer's free capacity per call; a roomy buffer
  // keeps large bodies from arriving in 512-byte reads.
  buffer.reserve(std::max(READ_BUFFER_BYTES, c.bytes.size()));
  buffer.commit(net::buffer_copy(buffer.prepare(c.bytes.size()), net::buffer(c.bytes)));
  After after = serve_one(stream, buffer, state, limits);
  c.bytes = beast::buffers_to_string(buffer.data());
  return after;
}

// ---------------------------------------------------------------------------
// The connection thread

class ConnectionThread {
 public:
  ConnectionThread(BridgeListener::Impl& impl, const BridgeLimits& limits) : impl_(impl), limits_(limits) {}

  void run() {
    for (;;) {
      try {
        if (!round()) break;
      } catch (...) {
        // Nothing may leave the thread; a failed round is retried.
      }
    }
    for (auto& c : pending_) ::close(c.fd);
    pending_.clear();
  }

 private:
  // One wait and what follows it; false once the listener is stopped.
  bool round() {
    const auto now = Clock::now();
    expire(now);

    Clock::time_point wake = now + std::chrono::hours(1);
    for (const auto& c : pending_) wake = std::min(wake, deadline_of(c, limits_));
    const bool accepting = now >= accept_paused_until_;
    if (!accepting) wake = std::min(wake, accept_paused_until_);

    std::vector<pollfd> polls;
    polls.reserve(pending_.size() + 3);
    polls.push_back({impl_.stop_fd, POLLIN, 0});
    polls.push_back({impl_.wake_fd, POLLIN, 0});
    polls.push_back({accepting ? impl_.fd : -1, POLLIN, 0});
    for (const auto& c : pending_) polls.push_back({c.fd, POLLIN, 0});
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1;
    int r = ::poll(polls.data(), polls.size(), static_cast<int>(std::max<long long>(wait, 0)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) return true;
    if (polls[0].revents != 0) return false;

    const auto later = Clock::now();
    // Connections first, then the returned ones and new ones, which are
    // appended and so not covered by the descriptors polled.
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (polls[i + 3].revents == 0) continue;
      if (!readable(pending_[i], later)) done.push_back(i);
    }
    remove(done);
    if (polls[1].revents != 0) take_returned(later);
    if (polls[2].revents != 0) accept_all(later);
    return true;
  }

  // Handles input on `c`; false when it left this thread (closed or queued).
  bool readable(Connection& c, Clock::time_point now) {
    if (c.draining) {
      char sink[16384];
      for (;;) {
        ssize_t n = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) break;
        c.drained += static_cast<std::size_t>(n);
        if (c.drained >= DRAIN_LIMIT_BYTES) break;
      }
      ::close(c.fd);
      return false;
    }
    switch (read_header_bytes(c, limits_, now)) {
      case HeaderRead::kPending:
        return true;
      case HeaderRead::kComplete:
        queue(std::move(c));
        return false;
      case HeaderRead::kClosed:
        ::close(c.fd);
        return false;
      case HeaderRead::kTooLarge:
        send_refusal_now(c.fd);
        start_draining(c, now);
        return true;
    }
    return true;
  }

  void expire(Clock::time_point now) {
    std::vector<std::size_t> done;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      Connection& c = pending_[i];
      if (now < deadline_of(c, limits_)) continue;
      // A header that took too long is refused; the peer that was that
      // slow gets no more time for draining.
      if (!c.draining && c.first_byte) send_refusal_now(c.fd);
      ::close(c.fd);
      done.push_back(i);
    }
    remove(done);
  }

  void start_draining(Connection& c, Clock::time_point now) {
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.since = now;
    c.drained = 0;
    c.bytes.clear();
    c.bytes.shrink_to_fit();
  }

  void queue(Connection&& c) {
    {
      std::lock_guard lock(impl_.mutex);
      impl_.ready.push_back(std::move(c));
    }
    impl_.ready_cv.notify_one();
  }

  void take_returned(Clock::time_point now) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(impl_.wake_fd, &count, sizeof count);
    std::vector<Connection> back;
    {
      std::lock_guard lock(impl_.mutex);
      back.swap(impl_.returned);
    }
    for (auto& c : back) {
      const bool linger = c.draining;
      c.since = now;
      c.first_byte.reset();
      if (linger) {
        c.draining = false;
        start_draining(c, now);
      } else if (!c.bytes.empty()) {
        // A pipelined request: its bytes so far count as its start.
        c.first_byte = now;
        if (header_complete(c.bytes)) {
          queue(std::move(c));
          continue;
        }
      }
      pending_.push_back(std::move(c));
    }
  }

  void accept_all(Clock::time_point now) {
    for (int i = 0; i < ACCEPTS_PER_ROUND; ++i) {
      int fd = ::accept4(impl_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Out of descriptors or memory for a moment: the waiting connection
        // stays in the backlog, and retrying at once would only spin.
        accept_backoff_ = std::clamp(accept_backoff_ * 2, ACCEPT_BACKOFF_MIN, ACCEPT_BACKOFF_MAX);
        accept_paused_until_ = now + accept_backoff_;
        return;
      }
      accept_backoff_ = std::chrono::milliseconds(0);
      int one = 1;
      // Without it a keep-alive reply waits for the peer's delayed ACK.
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (open_connections() >= limits_.max_connections && !evict_one()) {
        ::close(fd);
        continue;
      }
      Connection c;
      c.fd = fd;
      c.since = now;
      pending_.push_back(std::move(c));
    }
  }

  std::size_t open_connections() {
    std::lock_guard lock(impl_.mutex);
    return pending_.size() + impl_.ready.size() + impl_.returned.size() + impl_.at_workers;
  }

  // Makes room for a new connection: closes one that is being closed
  // anyway, else the one that has waited longest for its header.
  bool evict_one() {
    if (pending_.empty()) return false;
    std::size_t victim = 0;
    for (std::size_t i = 1; i < pending_.size(); ++i) {
      const Connection& a = pending_[i];
      const Connection& b = pending_[victim];
      if (a.draining != b.draining ? a.draining : a.since < b.since) victim = i;
    }
    ::close(pending_[victim].fd);
    remove({victim});
    return true;
  }

  // Removes the entries at the given ascending positions, keeping the order.
  void remove(const std::vector<std::size_t>& positions) {
    if (positions.empty()) return;
    std::size_t next = 0;
    std::size_t out = 0;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (next < positions.size() && positions[next] == i) {
        ++next;
        continue;
      }
      if (out != i) pending_[out] = std::move(pending_[i]);
      ++out;
    }
    pending_.resize(out);
  }

  BridgeListener::Impl& impl_;
  const BridgeLimits limits_;
  std::vector<Connection> pending_;  // oldest first
  Clock::time_point accept_paused_until_{};
  std::chrono::milliseconds accept_backoff_{0};
};

// Hands a served connection back to the connection thread.
void hand_back(BridgeListener::Impl& impl, Connection&& c) {
  {
    std::lock_guard lock(impl.mutex);
    --impl.at_workers;
    impl.returned.push_back(std::move(c));
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl.wake_fd, &one, sizeof one);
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

void serve_bridge_connection(int fd, db::AppState& state, const BridgeLimits& limits) {
  try {
    Connection c;
    c.fd = fd;
    c.since = Clock::now();
    for (;;) {
      // The header phase, waiting on this thread.
      for (;;) {
        auto now = Clock::now();
        HeaderRead read = read_header_bytes(c, limits, now);
        if (read == HeaderRead::kComplete) break;
        if (read == HeaderRead::kClosed) return;
        if (read == HeaderRead::kTooLarge) {
          send_refusal_now(fd);
          drain_before_close(fd);
          return;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_of(c, limits) - now).count();
        if (left <= 0) {
          if (c.first_byte) send_refusal_now(fd);
          return;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
      }
      switch (serve_connection_request(c, state, limits)) {
        case After::kKeep:
          c.since = Clock::now();
          c.first_byte.reset();
          if (!c.bytes.empty()) c.first_byte = c.since;
          continue;
        case After::kLinger:
          drain_before_close(fd);
          return;
        case After::kClose:
          return;
      }
    }
  } catch (...) {
    // Nothing may leave the caller; the connection is dropped.
  }
}

void serve_bridge_requests(const BridgeListener& listener, db::AppState& state, const BridgeLimits& limits) {
  const auto& impl = listener.impl();
  try {
    std::call_once(impl->started, [&] {
      impl->connections = std::thread([raw = impl.get(), limits] { ConnectionThread(*raw, limits).run(); });
    });
  } catch (...) {
    return;  // no connection thread: nothing would ever reach this worker
  }
  for (;;) {
    try {
      Connection c;
      {
        std::unique_lock lock(impl->mutex);
        impl->ready_cv.wait(lock, [&] { return impl->stopping || !impl->ready.empty(); });
        if (impl->stopping) return;
        c = std::move(impl->ready.front());
        impl->ready.pop_front();
        ++impl->at_workers;
      }
      After after = After::kClose;
      try {
        after = serve_connection_request(c, state, limits);
      } catch (...) {
        after = After::kClose;
      }
      if (after == After::kClose) {
        ::close(c.fd);
        std::lock_guard lock(impl->mutex);
        --impl->at_workers;
        continue;
      }
      c.draining = after == After::kLinger;
      hand_back(*impl, std::move(c));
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
