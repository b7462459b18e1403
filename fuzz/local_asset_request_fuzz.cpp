// What the window layer parses of requests it did not make: Range headers and
// percent-encoded paths reaching the loopback media server, and URLs the page
// hands to the HTTP facility's allow-list check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/app_context.h"
#include "framework/http_facility.h"
#include "framework/local_asset_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::framework;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // Ranges against a few file sizes: a satisfiable range never leaves the file.
  for (std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, std::uint64_t{1} << 40}) {
    const ByteRange range = parse_range_header(input, file_size);
    if (range.kind == ByteRange::Kind::kRange && (range.first > range.last || range.last >= file_size)) std::abort();
  }

  // Decoding never yields a NUL, and encoding then decoding is the identity.
  if (auto decoded = percent_decode(input); decoded && decoded->find('\0') != std::string::npos) std::abort();
  if (input.find('\0') == std::string_view::npos) {
    auto round = percent_decode(percent_encode_component(input));
    if (!round || *round != input) std::abort();
  }

  // The allow-list check: a match is only ever one of the entries.
  static const std::vector<HttpScopeEntry> allow = {{"https", "api.vantrel.com", 443}, {"http", "127.0.0.1", 8080}};
  if (auto matched = match_http_scope(allow, input)) {
    if (!((matched->host == "api.vantrel.com" && matched->port == 443) ||
          (matched->host == "127.0.0.1" && matched->port == 8080))) {
      std::abort();
    }
  } else if (matched.error().message() != std::string(SCOPE_REFUSAL) + std::string(input)) {
    std::abort();
  }
  return 0;
}
