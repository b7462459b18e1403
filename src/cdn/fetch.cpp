// pin_public_media_host and download_media_body on libcurl. One fresh easy
// handle per hop; nothing (connections, DNS cache, cookies) is shared between
// hops, so each hop's vetting is the only thing that decides where it goes.
//
// The response is judged in the header callback at the end of the final
// header block, before any body byte is written: a redirect or a refused
// status stops the transfer there (curl then reports a write error, which is
// expected), so a redirect's body is never read and a refused body never
// reaches the disk.
#include "cdn/fetch.h"
#include "base/ascii.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <system_error>

#include "build_config.h"

namespace vantrel::cdn {
namespace {

void global_init() {
  // Threads that arrive during the first call wait until libcurl's global setup has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::vector<std::string> split_hosts(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The last item ends at list.size(), which moves start one past it and ends the loop. "a, ,b"
  // gives "a" and "b", and an empty list gives nothing.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    start = end + 1;
  }
  return out;
}

// Also strips the CR and LF, because curl hands over header lines with their line ending.
std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  return v;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Returns null when an append fails, but also for an empty vector, so callers pass at least one
// item and treat null as failure.
SlistPtr slist_of(const std::vector<std::string>& items) {
  curl_slist* list = nullptr;
  for (const auto& s : items) {
    // curl copies the string, so items may be temporary. On failure the old list is still ours to
    // free.
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return SlistPtr(list);
}

}  // namespace

// Everything one request's curl handle points to. It lives on the heap because curl keeps raw
// pointers to the lists, errbuf and the Impl itself; moving a PinnedRequest moves only the owning
// pointer, so they stay valid.
struct PinnedRequest::Impl {
  std::unique_ptr<CURL, CurlDeleter> handle;
  SlistPtr resolve;
  SlistPtr connect_to;
  SlistPtr headers;
  std::vector<IpAddress> allowed;  // the only addresses a socket may be opened for
  std::optional<ConnectOverride> route;  // tests: where a vetted socket is connected
  bool refused_address = false;          // a socket was asked for an address not vetted
  std::function<void(const IpAddress&)> on_connect;
  char errbuf[CURL_ERROR_SIZE] = {};
};

PinnedRequest::PinnedRequest(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, after Impl is defined, because unique_ptr needs the complete type to destroy it.
PinnedRequest::PinnedRequest(PinnedRequest&&) noexcept = default;
PinnedRequest& PinnedRequest::operator=(PinnedRequest&&) noexcept = default;
PinnedRequest::~PinnedRequest() = default;

namespace {

// Every socket curl opens passes through here: the address must be one of
// the vetted ones, else no socket is made and the connection fails.
curl_socket_t open_vetted_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* impl = static_cast<PinnedRequest::Impl*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr) return CURL_SOCKET_BAD;
  auto ip = IpAddress::from_sockaddr(&address->addr, address->addrlen);
  if (!ip || std::ranges::find(impl->allowed, *ip) == impl->allowed.end()) {
    // Lets download_media_body report NON_PUBLIC_ADDRESS instead of curl's general connection
    // error.
    impl->refused_address = true;
    return CURL_SOCKET_BAD;
  }
  if (impl->on_connect) impl->on_connect(*ip);
  // The rewrite comes after the check, so a test's override does not bypass the vetting of the
  // original address.
  if (impl->route) {
    // curl connects to whatever address the callback leaves here.
    const IpAddress& to = impl->route->address;
    // Address, length and family must change together, since the socket call below uses the new
    // family.
    if (to.v6) {
      sockaddr_in6 sin6{};
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = htons(impl->route->port);
      std::memcpy(&sin6.sin6_addr, to.bytes.data(), 16);
      std::memcpy(&address->addr, &sin6, sizeof sin6);
      address->addrlen = sizeof sin6;
      address->family = AF_INET6;
    } else {
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(impl->route->port);
      std::memcpy(&sin.sin_addr, to.bytes.data(), 4);
      std::memcpy(&address->addr, &sin, sizeof sin);
      address->addrlen = sizeof sin;
      address->family = AF_INET;
    }
  }
  // SOCK_CLOEXEC keeps the socket out of programs started meanwhile, such as ffmpeg.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The brackets keep an IPv6 address's own colons apart from those that separate the fields of a
// curl resolve entry.
std::string resolve_entry_address(const IpAddress& a) { return a.v6 ? "[" + a.text() + "]" : a.text(); }

}  // namespace

const std::vector<std::string>& media_cdn_domains() {
  static const std::vector<std::string> domains = [] {
    auto out = split_hosts(build::DOUYIN_MEDIA_HOSTS);
    auto xhs = split_hosts(build::XIAOHONGSHU_MEDIA_HOSTS);
    out.insert(out.end(), xhs.begin(), xhs.end());
    return out;
  }();
  return domains;
}

const FetchConfig& default_fetch_config() {
  static const FetchConfig config;
  return config;
}

// Errors that mean the cache cannot take files get CACHE_NOT_WRITABLE, which makes classify in
// download.cpp end the whole call. Others, such as EIO, keep their own text and let the next link
// be tried.
AppError cache_write_error(std::string_view what, int err) {
  AppError os(std::string(what) + ": " + std::system_category().message(err));
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOSPC:
    case EDQUOT:
      return os.context(CACHE_NOT_WRITABLE);
    default:
      return os;
  }
}

Result<std::vector<IpAddress>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for TCP streams only avoids getting each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "443", &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno; other codes have their own texts.
    return fail(std::string("Cannot resolve host: ") + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  }
  std::vector<IpAddress> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    auto ip = IpAddress::from_sockaddr(p->ai_addr, p->ai_addrlen);
    // Addresses that cannot be converted are left out, so the result may be empty;
    // pin_public_media_host refuses that.
    if (ip && std::ranges::find(out, *ip) == out.end()) out.push_back(*ip);
  }
  ::freeaddrinfo(res);
  return out;
}

// Resolves the host once, vets the answer and ties the curl handle to it, so no later DNS lookup
// can send the connection elsewhere. Nothing is sent yet: download_media_body adds the callbacks
// and runs the transfer.
Result<PinnedRequest> pin_public_media_host(const MediaUrl& url, const FetchConfig& config) {
  if (url.host.empty()) return fail(INVALID_HOST);
  global_init();

  auto addresses = config.resolver ? config.resolver(url.host) : system_resolve(url.host);
  if (!addresses) return fail(addresses.error());
  // One non-public address refuses the host, even beside public ones. The empty test is needed
  // because all_of is true for an empty list.
  if (addresses->empty() || !std::ranges::all_of(*addresses, is_public_address)) return fail(NON_PUBLIC_ADDRESS);

  auto impl = std::make_unique<PinnedRequest::Impl>();
  impl->handle.reset(curl_easy_init());
  if (!impl->handle) return fail("Cannot create HTTP client");
  CURL* h = impl->handle.get();

  // Builds HOST:443:A,[B], which makes curl use these addresses for the host instead of asking
  // DNS.
  std::string entry = url.host + ":443:";
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    if (i > 0) entry += ",";
    entry += resolve_entry_address((*addresses)[i]);
  }
  impl->resolve = slist_of({entry});
  impl->allowed = *addresses;
  impl->route = config.connect_override_for_testing;
  if (!config.connect_to_for_testing.empty()) impl->connect_to = slist_of(config.connect_to_for_testing);
  impl->on_connect = config.on_connect_for_testing;

  bool ok = impl->resolve != nullptr && (config.connect_to_for_testing.empty() || impl->connect_to != nullptr);
  // After the first failure the remaining options are skipped, so one test of ok at the end is
  // enough. The empty proxy also overrides proxy environment variables; through a proxy, curl
  // would connect to the proxy's address rather than the host's. Redirects stay off so that
  // download_media_body can vet each target itself.
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK; };
  set(CURLOPT_ERRORBUFFER, impl->errbuf);
  set(CURLOPT_URL, url.href.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT, MEDIA_REQUEST_TIMEOUT_SECS);
  set(CURLOPT_CONNECTTIMEOUT, MEDIA_CONNECT_TIMEOUT_SECS);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_BUFFERSIZE, 256L * 1024L);
  set(CURLOPT_RESOLVE, impl->resolve.get());
  if (impl->connect_to) set(CURLOPT_CONNECT_TO, impl->connect_to.get());
  set(CURLOPT_OPENSOCKETFUNCTION, &open_vetted_socket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(impl.get()));
  // When unset, curl keeps its default CA bundle.
  if (config.ca_file) set(CURLOPT_CAINFO, config.ca_file->c_str());
  if (!ok) return fail("Cannot configure HTTP client");
  return PinnedRequest(std::move(impl));
}

namespace {

// One hop's response as the callbacks see it.
struct Hop {
  std::uint64_t limit = 0;
  // Whether a Range header was sent; only then is status 206 accepted.
  bool range = false;
  const std::filesystem::path* file = nullptr;

  // 0 until a status line has been parsed; on_headers_done refuses it like any other unexpected
  // status.
  long status = 0;
  bool final_headers = false;
  bool redirect = false;
  std::optional<std::string> location;
  std::optional<std::uint64_t> content_length;
  std::optional<AppError> error;  // why a callback stopped the transfer
  // Stays -1 until the headers are accepted, so an open descriptor also means that body bytes may
  // be written.
  int fd = -1;
  std::uint64_t total = 0;

  ~Hop() {
    if (fd >= 0) ::close(fd);
  }

  static bool is_redirect(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

  // False stops the transfer.
  bool on_header_line(std::string_view line) {
    if (final_headers) return true;  // trailers
    // Each status line starts a new header block, so values from an interim block must not leak
    // into the final one.
    if (line.starts_with("HTTP/")) {
      status = 0;
      location.reset();
      content_length.reset();
      const auto sp = line.find(' ');
      // Makes sure three characters follow the space. For "HTTP/2 200" the space is at 6 and
      // characters 7 to 9 are read; "20x" does not parse fully and leaves status 0.
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        long code = 0;
        auto [p, ec] = std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
        if (ec == std::errc() && p == line.data() + sp + 4) status = code;
      }
      return true;
    }
    if (line == "\r\n" || line == "\n") {
      if (status >= 100 && status < 200) return true;  // an interim block; the real one follows
      final_headers = true;
      return on_headers_done();
    }
    if (base::istarts_with_ascii(line, "location:")) {
      location = std::string(trim_ows(line.substr(9)));
    } else if (base::istarts_with_ascii(line, "content-length:")) {
      const auto v = trim_ows(line.substr(15));
      std::uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // A number too big for 64 bits becomes the maximum, so it exceeds any smaller limit. Text
      // that is not a plain number counts as no length, and on_body's running total still applies.
      if (ec == std::errc() && p == v.data() + v.size()) content_length = n;
      else if (ec == std::errc::result_out_of_range) content_length = UINT64_MAX;
    }
    return true;
  }

  // Runs once per response. The file is opened last, so a redirect or refusal leaves it untouched.
  bool on_headers_done() {
    if (is_redirect(status)) {
      // Stops without setting error; download_media_body tests redirect first and does not take
      // curl's write error for a failure.
      redirect = true;
      return false;
    }
    // A server may ignore the Range header and send the whole file with 200; that is accepted as
    // long as it fits the limit.
    if (!(status == 200 || (status == 206 && range))) {
      error = AppError(INVALID_MEDIA_RESPONSE);
      return false;
    }
    if (content_length && *content_length > limit) {
      error = AppError(INVALID_MEDIA_RESPONSE);
      return false;
    }
    // O_TRUNC empties the file that download_to_cache created beforehand, and O_NOFOLLOW makes the
    // open fail if the name is a symbolic link.
    fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      error = cache_write_error("Cannot create download file", errno);
      return false;
    }
    return true;
  }

  bool on_body(const char* data, std::size_t n) {
    if (fd < 0) return false;
    total += n;
    // Checked before writing, so the file never exceeds limit even when the announced length is
    // missing or wrong. With limit 524288 and 520000 bytes stored, a block of 16384 is dropped
    // whole.
    if (total > limit) {
      error = AppError(MEDIA_TOO_LARGE);
      return false;
    }
    // write may take only part of the block, so the loop continues with the rest and retries after
    // a signal.
    while (n > 0) {
      const ssize_t w = ::write(fd, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        error = cache_write_error("Cannot write download file", errno);
        return false;
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
};

std::size_t header_cb(char* data, std::size_t size, std::size_t nitems, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  const std::size_t n = size * nitems;
  // Returning a count other than n is how a callback tells curl to abort the transfer.
  return hop->on_header_line(std::string_view(data, n)) ? n : 0;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* hop = static_cast<Hop*>(userdata);
  const std::size_t n = size * nmemb;
  return hop->on_body(data, n) ? n : 0;
}

// Accepts tab and printable ASCII only, so a redirect target with control bytes or raw UTF-8 is
// refused.
bool valid_header_bytes(std::string_view v) {
  return std::ranges::all_of(v, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

}  // namespace

// Follows redirects by hand: each pass pins the current URL's host, runs one request, and then
// finishes, fails or moves to a checked target. With range set, limit must be at least 1, because
// limit - 1 would wrap at 0. A failure can leave a partial file, which the caller's guard deletes.
Result<void> download_media_body(std::string_view url_text, const std::filesystem::path& file, std::uint64_t limit,
                                 bool range, std::span<const std::string> media_hosts, const FetchConfig& config) {
  auto url = check_media_url(url_text, nullptr, media_hosts, config);
  if (!url) return fail(url.error());

  // Allows MAX_MEDIA_REDIRECTS redirects, hence one more request than that; a redirect on the last
  // pass is an error.
  for (int hop_no = 0; hop_no <= MAX_MEDIA_REDIRECTS; ++hop_no) {
    auto request = pin_public_media_host(*url, config);
    if (!request) return fail(request.error());
    auto& impl = request->impl();
    CURL* h = impl.handle.get();

    Hop hop;
    hop.limit = limit;
    hop.range = range;
    hop.file = &file;
    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK; };
    if (range) {
      // The end of a byte range is inclusive: a limit of 524288 asks for 0-524287. The list is
      // stored in impl because curl does not copy it and needs it during the transfer.
      impl.headers = slist_of({"Range: bytes=0-" + std::to_string(limit - 1)});
      ok = impl.headers != nullptr;
      set(CURLOPT_HTTPHEADER, impl.headers.get());
    }
    set(CURLOPT_HEADERFUNCTION, &header_cb);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&hop));
    set(CURLOPT_WRITEFUNCTION, &write_cb);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&hop));
    if (!ok) return fail("Cannot configure HTTP client");

    const CURLcode rc = curl_easy_perform(h);

    // The findings in hop are read before rc, because a stop by a callback reaches rc only as a
    // write error.
    if (hop.redirect) {
      if (hop_no == MAX_MEDIA_REDIRECTS) return fail(TOO_MANY_REDIRECTS);
      if (!hop.location) return fail(MISSING_REDIRECT_TARGET);
      if (!valid_header_bytes(*hop.location)) return fail(INVALID_HEADER_VALUE);
      // A redirect target passes the same check and host list as the first URL, and the next pass
      // resolves and vets its host afresh.
      auto next = check_media_url(*hop.location, &*url, media_hosts, config);
      if (!next) return fail(next.error());
      url = std::move(next);
      continue;
    }
    if (hop.error) return fail(*hop.error);
    if (rc != CURLE_OK && impl.refused_address) return fail(NON_PUBLIC_ADDRESS);
    if (rc != CURLE_OK) {
      // A CA file that cannot be loaded is a local fault that would hit every link; NO_CA_BUNDLE
      // makes classify end the call.
      if (rc == CURLE_SSL_CACERT_BADFILE) return fail(AppError(curl_easy_strerror(rc)).context(NO_CA_BUNDLE));
      std::string text = curl_easy_strerror(rc);
      if (impl.errbuf[0] != '\0') text += std::string(": ") + impl.errbuf;
      return fail(text);
    }
    // The file is opened when the headers are accepted, so an empty body still passes here and
    // leaves an empty file.
    if (!hop.final_headers || hop.fd < 0) return fail(INVALID_MEDIA_RESPONSE);
    // Taking the descriptor out of hop keeps its destructor from closing it again. It is closed
    // here so that a write error reported only at close still fails the download.
    const int fd = std::exchange(hop.fd, -1);
    if (::close(fd) != 0) return fail(cache_write_error("Cannot write download file", errno));
    return {};
  }
  return fail(TOO_MANY_REDIRECTS);  // not reached: the last hop returns above
}

}  // namespace vantrel::cdn
