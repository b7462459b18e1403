// The loopback media server (see local_asset_server.h), on Boost.Beast. One
// thread runs an io_context; each connection is a coroutine, so a stalled
// media element never holds up the others. Files are read with pread from a
// descriptor opened without following any symbolic link.
//
// Any local process can connect (the port is listed in /proc/net/tcp), so
// connections are bounded: a request header must arrive whole within a few
// seconds of the connection or of the previous reply, at most
// max_connections are open, and at the cap a new connection displaces the one
// that has waited longest for its header. Accept errors (out of descriptors)
// back off instead of retrying at once.
#include "framework/local_asset_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/ascii.h"
#include "base/random.h"
#include "platform/files.h"

namespace vantrel::framework {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 16 * 1024;
// What a refused request may still send while its reply is read.
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(10);
constexpr auto kAcceptBackoffMax = std::chrono::milliseconds(1000);
constexpr std::size_t kChunkBytes = 256 * 1024;

std::string_view media_type(std::string_view path) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".mp4", "video/mp4"},   {".m4v", "video/mp4"},        {".mov", "video/quicktime"},
      {".webm", "video/webm"}, {".mkv", "video/x-matroska"}, {".m4a", "audio/mp4"},
      {".mp3", "audio/mpeg"},  {".aac", "audio/aac"},        {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},   {".flac", "audio/flac"},      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".png", "image/png"},        {".webp", "image/webp"},
      {".gif", "image/gif"},   {".avif", "image/avif"},      {".heic", "image/heic"},
  };
  std::string lower(path.substr(path.rfind('.') == std::string_view::npos ? path.size() : path.rfind('.')));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Entry& entry : kTypes) {
    if (lower == entry.extension) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace

struct LocalAssetServer::Impl : std::enable_shared_from_this<Impl> {
  LocalAssetLimits limits;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::string prefix;
  std::string host_header;
  mutable std::mutex mutex;
  std::unordered_set<std::string> admitted;
  std::vector<std::string> page_origins;
  std::thread thread;
  // The io thread's own bookkeeping of connections: how many are open, and
  // those waiting for a request header, oldest first.
  std::size_t open_connections = 0;
  std::uint64_t next_waiting = 0;
  std::map<std::uint64_t, beast::tcp_stream*> waiting;

  bool is_admitted(const std::string& path) const {
    std::lock_guard lock(mutex);
    return admitted.contains(path);
  }

  bool is_page_origin(std::string_view origin) const {
    std::lock_guard lock(mutex);
    return std::find(page_origins.begin(), page_origins.end(), origin) != page_origins.end();
  }

  asio::awaitable<void> listen();
  asio::awaitable<void> session(tcp::socket socket);
  asio::awaitable<void> refuse_and_close(beast::tcp_stream& stream, http::status status);
  asio::awaitable<bool> respond(beast::tcp_stream& stream, const http::request<http::empty_body>& request);
};

namespace {

template <class Body>
void common_headers(http::response<Body>& response, bool keep_alive) {
  response.set(http::field::server, "vantrel");
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(keep_alive);
}

asio::awaitable<bool> send_status(beast::tcp_stream& stream, const http::request<http::empty_body>& request,
                                  std::chrono::steady_clock::duration send_timeout, http::status status,
                                  std::string extra_range = {}) {
  http::response<http::string_body> response{status, request.version()};
  common_headers(response, request.keep_alive());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  if (!extra_range.empty()) response.set(http::field::content_range, extra_range);
  if (request.method() != http::verb::head) response.body() = std::string(http::obsolete_reason(status));
  response.prepare_payload();
  beast::error_code ec;
  stream.expires_after(send_timeout);
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && request.keep_alive();
}

}  // namespace

asio::awaitable<bool> LocalAssetServer::Impl::respond(beast::tcp_stream& stream,
                                                      const http::request<http::empty_body>& request) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    co_return co_await send_status(stream, request, limits.send_timeout, http::status::method_not_allowed);
  }
  // Exactly one Host header, byte for byte ours: a page of another site that
  // reaches this port through a rebinding name is refused here.
  if (request.count(http::field::host) != 1 || request[http::field::host] != host_header) {
    co_return co_await send_status(stream, request, limits.send_timeout, http::status::forbidden);
  }
  std::string_view target = request.target();
  const std::string expected = "/" + prefix + "/";
  if (!target.starts_with(expected)) {
    co_return co_await send_status(stream, request, limits.send_timeout, http::status::not_found);
  }
  target.remove_prefix(expected.size());
  target = target.substr(0, target.find_first_of("?#"));
  auto path = percent_decode(target);
  if (!path || path->empty() || (*path)[0] != '/' || !is_admitted(*path)) {
    co_return co_await send_status(stream, request, limits.send_timeout, http::status::not_found);
  }

  // No link at any component: the file served is the file that was admitted.
  auto file = platform::open_regular_file(*path, platform::LinkRule::NoneAnywhere);
  if (!file) co_return co_await send_status(stream, request, limits.send_timeout, http::status::not_found);
  const struct stat& info = file->info;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t first = 0;
  std::uint64_t length = size;
  http::status status = http::status::ok;
  if (auto header = request.find(http::field::range); header != request.end()) {
    const ByteRange range = parse_range_header(header->value(), size);
    if (range.kind == ByteRange::Kind::kUnsatisfiable) {
      co_return co_await send_status(stream, request, limits.send_timeout, http::status::range_not_satisfiable,
                                     "bytes */" + std::to_string(size));
    }
    if (range.kind == ByteRange::Kind::kRange) {
      status = http::status::partial_content;
      first = range.first;
      length = range.last - range.first + 1;
    }
  }

  http::response<http::empty_body> response{status, request.version()};
  common_headers(response, request.keep_alive());
  response.set(http::field::content_type, media_type(*path));
  response.set(http::field::accept_ranges, "bytes");
  if (request.count(http::field::origin) == 1 && is_page_origin(request[http::field::origin])) {
    response.set(http::field::access_control_allow_origin, request[http::field::origin]);
    response.set(http::field::vary, "Origin");
  }
  if (status == http::status::partial_content) {
    response.set(http::field::content_range, "bytes " + std::to_string(first) + "-" +
                                                 std::to_string(first + length - 1) + "/" + std::to_string(size));
  }
  response.content_length(length);
  http::response_serializer<http::empty_body> serializer{response};
  beast::error_code ec;
  stream.expires_after(limits.send_timeout);
  co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  if (request.method() == http::verb::head) co_return request.keep_alive();

  std::vector<char> chunk(kChunkBytes);
  std::uint64_t offset = first;
  std::uint64_t left = length;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    const ssize_t got = ::pread(file->fd.get(), chunk.data(), want, static_cast<off_t>(offset));
    if (got <= 0) co_return false;  // the file shrank or failed: the length promised cannot be kept
    stream.expires_after(limits.send_timeout);
    co_await asio::async_write(stream, asio::buffer(chunk.data(), static_cast<std::size_t>(got)),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    offset += static_cast<std::uint64_t>(got);
    left -= static_cast<std::uint64_t>(got);
  }
  co_return request.keep_alive();
}

asio::awaitable<void> LocalAssetServer::Impl::refuse_and_close(beast::tcp_stream& stream, http::status status) {
  http::response<http::string_body> response{status, 11};
  common_headers(response, false);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(http::obsolete_reason(status));
  response.prepare_payload();
  beast::error_code ec;
  stream.expires_after(limits.send_timeout);
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // What the peer still sends (the unread rest of its request) is read and
  // dropped for a moment, so the reply is not lost to a connection reset.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTime);
  std::vector<char> sink(16 * 1024);
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
}

asio::awaitable<void> LocalAssetServer::Impl::session(tcp::socket socket) {
  auto self = shared_from_this();
  beast::tcp_stream stream(std::move(socket));
  beast::error_code ec;
  stream.socket().set_option(tcp::no_delay(true), ec);
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      // The whole header within the time, from the connection or the end of
      // the previous reply; until then the connection may be displaced.
      stream.expires_after(limits.header_timeout);
      const std::uint64_t id = next_waiting++;
      waiting.emplace(id, &stream);
      co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      waiting.erase(id);
      if (ec == http::error::header_limit) {
        co_await refuse_and_close(stream, http::status::request_header_fields_too_large);
        break;
      }
      if (ec) break;
      // Nothing here takes a body; its bytes would be read as the next request.
      if (parser.chunked() || parser.content_length().value_or(0) > 0) {
        co_await refuse_and_close(stream, http::status::payload_too_large);
        break;
      }
      if (!co_await respond(stream, parser.get())) break;
    }
  } catch (...) {
    // A connection's failure ends that connection only.
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
  --open_connections;
}

asio::awaitable<void> LocalAssetServer::Impl::listen() {
  auto self = shared_from_this();
  asio::steady_timer backoff_timer(io);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: the connection stays in the backlog,
      // and accepting again at once would only spin.
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(kAcceptBackoffMin),
                           std::chrono::milliseconds(kAcceptBackoffMax));
      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor.is_open()) co_return;
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (open_connections >= limits.max_connections) {
      if (waiting.empty()) continue;  // every one is busy: the new one is closed
      auto oldest = waiting.begin();
      oldest->second->close();
      waiting.erase(oldest);
    }
    ++open_connections;
    asio::co_spawn(io, session(std::move(socket)), asio::detached);
  }
}

LocalAssetServer::LocalAssetServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalAssetServer::~LocalAssetServer() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Suspended connection coroutines keep the state alive; at least give the
  // port back (only tests ever drop a server).
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

Result<std::shared_ptr<LocalAssetServer>> LocalAssetServer::start(const LocalAssetLimits& limits) {
  auto impl = std::make_shared<Impl>();
  impl->limits = limits;
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(AppError(ec.message()).context("Cannot start the local media server"));
  ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl->port = impl->acceptor.local_endpoint().port();
  impl->prefix = base::random_hex(16);
  impl->host_header = "127.0.0.1:" + std::to_string(impl->port);
  asio::co_spawn(impl->io, impl->listen(), asio::detached);
  impl->thread = std::thread([raw = impl.get()] {
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (...) {
        // Keep serving: one failed handler must not end the media server.
      }
    }
  });
  return std::shared_ptr<LocalAssetServer>(new LocalAssetServer(std::move(impl)));
}

std::uint16_t LocalAssetServer::port() const { return impl_->port; }

std::string LocalAssetServer::origin() const { return "http://" + impl_->host_header; }

std::string LocalAssetServer::base_url() const { return origin() + "/" + impl_->prefix + "/"; }

std::string LocalAssetServer::url_for(const std::filesystem::path& path) const {
  return base_url() + percent_encode_component(path.string());
}

void LocalAssetServer::admit(const std::filesystem::path& canonical_path) {
  std::lock_guard lock(impl_->mutex);
  impl_->admitted.insert(canonical_path.string());
}

void LocalAssetServer::allow_page_origins(std::vector<std::string> origins) {
  std::lock_guard lock(impl_->mutex);
  impl_->page_origins = std::move(origins);
}

bool LocalAssetServer::is_admitted(const std::filesystem::path& path) const {
  return impl_->is_admitted(path.string());
}

ByteRange parse_range_header(std::string_view value, std::uint64_t size) {
  auto number = [](std::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
  };
  // The unit is a token, matched without regard to case.
  if (!base::istarts_with_ascii(value, "bytes=")) return {};
  std::string_view ranges = value.substr(6);
  if (ranges.find(',') != std::string_view::npos) return {};
  const auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = ranges.substr(0, dash);
  const std::string_view last_text = ranges.substr(dash + 1);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (first_text.empty()) {
    // Suffix range: the last N bytes.
    if (!number(last_text, last)) return {};
    if (last == 0 || size == 0) return {ByteRange::Kind::kUnsatisfiable};
    const std::uint64_t count = std::min(last, size);
    return {ByteRange::Kind::kRange, size - count, size - 1};
  }
  if (!number(first_text, first)) return {};
  if (last_text.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!number(last_text, last) || last < first) {
    return {};
  }
  if (first >= size) return {ByteRange::Kind::kUnsatisfiable};
  return {ByteRange::Kind::kRange, first, std::min(last, size - 1)};
}

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') return fail("Unexpected NUL");
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return fail("Malformed escape");
    const int high = hex(text[i + 1]);
    const int low = hex(text[i + 2]);
    if (high < 0 || low < 0) return fail("Malformed escape");
    const char c = static_cast<char>(high * 16 + low);
    if (c == '\0') return fail("Malformed escape");
    out.push_back(c);
    i += 2;
  }
  return out;
}

}  // namespace vantrel::framework
