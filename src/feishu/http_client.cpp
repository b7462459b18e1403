// libcurl behind http_exchange. The handle and header list are owned by
// scope guards; the write callback counts bytes before it keeps them.
#include "feishu/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "base/url.h"

namespace vantrel::feishu {

namespace {

// Owns the easy handle of one exchange. curl_easy_init can return null, so http_exchange tests `h`
// before using it. Do not copy this struct: each copy would clean up the same handle.
struct CurlHandle {
  CURL* h = curl_easy_init();
  ~CurlHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  // A failed append returns null and leaves the old list as it was. Going through `next` keeps
  // that list owned, so the destructor still frees it.
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// Reaches on_body through CURLOPT_WRITEDATA. The handle is here because the callback has to ask
// libcurl for the status itself. A limit left at 0 admits no body bytes.
struct Sink {
  CURL* handle = nullptr;
  std::size_t limit = 0;
  bool read_error_body = true;
  HttpResponse response;
};

// Returning fewer bytes than offered makes curl_easy_perform end with CURLE_WRITE_ERROR. Each
// deliberate stop therefore sets its flag first, which is how http_exchange tells it from a real
// failure.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (!sink->read_error_body) {
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      sink->response.body_skipped = true;
      return 0;
    }
  }
  // The limit is inclusive, and a piece that would pass it is dropped whole. With limit 10 and 8
  // bytes held, a piece of 2 is kept; a piece of 3 would make 11, so the transfer stops with 8
  // bytes in the body.
  if (sink->response.body.size() + n > sink->limit) {
    sink->response.body_too_large = true;
    return 0;
  }
  sink->response.body.append(data, n);
  return n;
}

[[maybe_unused]] bool is_loopback_http(const base::Url& url) {
  return url.kind == base::UrlKind::special && url.scheme == "http" && url.host == "127.0.0.1" && url.port &&
         !url.has_credentials();
}

}  // namespace

bool url_scheme_allowed(const std::string& url) {
  auto parsed = base::parse_url(url);
  if (!parsed) return false;
  if (parsed->kind == base::UrlKind::special && parsed->scheme == "https") return true;
#ifdef VANTREL_TEST_BUILD
  return is_loopback_http(*parsed);
#else
  return false;
#endif
}

std::optional<std::string> loopback_override(const char* variable, bool path_allowed) {
#ifdef VANTREL_TEST_BUILD
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  auto parsed = base::parse_url(value);
  if (!parsed || !is_loopback_http(*parsed) || parsed->query || parsed->fragment) return std::nullopt;
  if (!path_allowed) {
    if (parsed->path != "/") return std::nullopt;
    return parsed->origin();
  }
  return parsed->href();
#else
  (void)variable;
  (void)path_allowed;
  return std::nullopt;
#endif
}

Result<HttpResponse> http_exchange(const HttpRequest& request, const HttpTransport& transport) {
  if (!url_scheme_allowed(request.url)) return fail("Refused address");
  CurlHandle curl;
  if (curl.h == nullptr) return fail("HTTP client set-up failed");
  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (!headers.add(name + ": " + value)) return fail("HTTP client set-up failed");
  }
  // Headers libcurl would add on its own, removed.
  for (const char* drop : {"Expect:", "Accept:", "Content-Type:"}) {
    // A name with a colon and no value tells libcurl to leave its own header out. That is done
    // only when the caller gave no such header, and the names are compared exactly, case included.
    bool given = false;
    for (const auto& [name, value] : request.headers) {
      if (std::string(drop) == name + ":") given = true;
    }
    if (!given && !headers.add(drop)) return fail("HTTP client set-up failed");
  }
  HeaderList resolve;
  for (const std::string& entry : transport.resolve) {
    if (!resolve.add(entry)) return fail("HTTP client set-up failed");
  }

  Sink sink;
  sink.handle = curl.h;
  sink.limit = request.body_limit;
  sink.read_error_body = request.read_error_body;
  char error_text[CURL_ERROR_SIZE] = {};
#ifdef VANTREL_TEST_BUILD
  const char* protocols = "https,http";
#else
  const char* protocols = "https";
#endif

  CURLcode rc = CURLE_OK;
  // The first option that fails stays in `rc` and the later ones are skipped, so one check after
  // the last call is enough. curl_easy_setopt is variadic: numbers must arrive as long or
  // curl_off_t, hence the 0L forms and the casts.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl.h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, protocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
  set(CURLOPT_TIMEOUT, static_cast<long>(request.total_timeout.count()));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (transport.ca_file) set(CURLOPT_CAINFO, transport.ca_file->c_str());
  if (resolve.list != nullptr) set(CURLOPT_RESOLVE, resolve.list);
  set(CURLOPT_HTTPHEADER, headers.list);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &sink);
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    // A missing body is sent as an empty one. The size is set before the copy so that libcurl
    // copies that many bytes instead of stopping at the first NUL, and the copy lets `body` end
    // with this block.
    const std::string& body = request.body ? *request.body : std::string();
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (request.method == "PUT") set(CURLOPT_CUSTOMREQUEST, "PUT");
  }
  if (rc != CURLE_OK) return fail(std::string(curl_easy_strerror(rc)));

  rc = curl_easy_perform(curl.h);
  // Read before the result is judged, so a response cut short by on_body still carries its status.
  curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &sink.response.status);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (sink.response.body_too_large || sink.response.body_skipped))) {
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    return fail(text);
  }
  return std::move(sink.response);
}

}  // namespace vantrel::feishu
