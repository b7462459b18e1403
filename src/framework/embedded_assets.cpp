// Lookup and decompression of the embedded front end.
#include "framework/embedded_assets.h"

#include <brotli/decode.h>

namespace vantrel::framework {

// Finds embedded front-end files by path, unpacks them and names their MIME type. The table is
// scanned in order for an exact, case-sensitive match, so the first of two equal paths wins and an
// unknown path yields an empty optional.
std::optional<EmbeddedAsset> find_asset(AssetTable table, std::string_view path) {
  for (const EmbeddedAsset& asset : table) {
    if (asset.path == path) return asset;
  }
  return std::nullopt;
}

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  // decoded goes in as the buffer's capacity and comes back as the number of bytes written. A
  // stream that unpacks to fewer bytes than asset.size therefore fails too, instead of leaving
  // trailing zero bytes in the result.
  const auto status = BrotliDecoderDecompress(asset.compressed_size, asset.data, &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return fail("Embedded asset is corrupt: " + std::string(asset.path));
  }
  return out;
}

std::string_view mime_type_for_path(std::string_view path) {
  struct Entry {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Suffixes are compared case-sensitively: "app.min.js" is JavaScript, while "LOGO.PNG" falls
  // through to the generic binary type.
  for (const Entry& entry : kTypes) {
    if (path.ends_with(entry.extension)) return entry.mime;
  }
  return "application/octet-stream";
}

}  // namespace vantrel::framework
