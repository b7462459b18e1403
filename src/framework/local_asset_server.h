// The loopback HTTP server behind local-asset URLs. WebKitGTK's media player
// will not play <video>/<audio> from a custom URI scheme, but plays and seeks
// over http://127.0.0.1, so admitted files are served from here.
//
// It binds 127.0.0.1 on a port of the system's choosing and serves only under
// a random per-process path prefix: http://127.0.0.1:<port>/<prefix>/<path>,
// the path percent-encoded as one segment. A request is answered only when its
// Host header is exactly "127.0.0.1:<port>", the path is in the admitted set,
// and the file, checked again at serving time, is still a regular file
// reached without any symbolic link. Only the program's own pages get the
// header that lets a script read the bytes (see allow_page_origins). GET and HEAD, with single byte ranges
// (206, or 416 when unsatisfiable); a request with a body is answered 413, a
// header over 16 KiB 431, and both close the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::framework {

// Bounds of the server's connections. Tests shorten them through this seam.
struct LocalAssetLimits {
  // Open connections at most; at the cap a new one displaces the one that
  // has waited longest for its request header.
  std::size_t max_connections = 128;
  // A request header must arrive whole within this time of the connection or
  // of the end of the previous reply.
  std::chrono::milliseconds header_timeout{5000};
  // Longest wait for the peer to take more of a reply.
  std::chrono::milliseconds send_timeout{30000};
};

class LocalAssetServer {
 public:
  // Binds and starts serving on a thread of its own that lives as long as the
  // process (or until the server is dropped, in tests).
  static Result<std::shared_ptr<LocalAssetServer>> start(const LocalAssetLimits& limits = {});
  ~LocalAssetServer();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // origin + "/" + prefix + "/"
  std::string base_url() const;
  // The URL of a file (whether or not it is admitted).
  std::string url_for(const std::filesystem::path& path) const;

  // Adds a canonical path to the set the server may serve.
  void admit(const std::filesystem::path& canonical_path);
  // The origins of the program's own pages: a GET from one of them (its
  // Origin header) may read the bytes of an admitted file, so the reply names
  // that origin in Access-Control-Allow-Origin. Any other origin gets none.
  void allow_page_origins(std::vector<std::string> origins);
  bool is_admitted(const std::filesystem::path& path) const;

  struct Impl;

 private:
  explicit LocalAssetServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// "bytes=..." against a file of `size` bytes. Returns the first and last byte
// of a satisfiable single range, "unsatisfiable", or "ignore" (malformed or
// several ranges: the whole file is served).
struct ByteRange {
  enum class Kind { kRange, kUnsatisfiable, kIgnore } kind = Kind::kIgnore;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};
ByteRange parse_range_header(std::string_view value, std::uint64_t size);

// Percent-encodes every byte outside the URL's unreserved set.
std::string percent_encode_component(std::string_view text);
// Decodes %XX escapes; fails on a malformed escape or a NUL, encoded or not
// (the result names files, where a NUL would cut the name short).
Result<std::string> percent_decode(std::string_view text);

}  // namespace vantrel::framework
