// Base64 through libsodium's constant-time codec. libsodium only says that a
// text is bad; the first fault is then located here so the error can name it.
// The alphabet is checked here first: libsodium 1.0.18 reads bytes as signed
// chars and takes some bytes above 0x7F for alphabet symbols.
#include "base/base64.h"

#include <sodium.h>

namespace vantrel::base {
namespace {

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string at(std::string_view what, unsigned char c, std::size_t offset) {
  return std::string(what) + " " + std::to_string(c) + ", offset " + std::to_string(offset) + ".";
}

// The first fault of a text libsodium refused.
std::string describe_fault(std::string_view text) {
  std::size_t data_end = text.find('=');
  if (data_end == std::string_view::npos) data_end = text.size();
  for (std::size_t i = 0; i < data_end; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (symbol_value(c) < 0) return at("Invalid symbol", c, i);
  }
  for (std::size_t i = data_end; i < text.size(); ++i) {
    if (text[i] != '=') {
      auto c = static_cast<unsigned char>(text[i]);
      return symbol_value(c) < 0 ? at("Invalid symbol", c, i) : std::string("Invalid padding");
    }
  }
  if (text.size() % 4 != 0) return "Invalid input length";
  std::size_t padding = text.size() - data_end;
  if (padding > 2 || data_end % 4 == 1) return "Invalid padding";
  if (padding > 0 && data_end + padding != text.size()) return "Invalid padding";
  if (padding > 0) {
    // The last data symbol carries 2 (one "=") or 4 (two "=") unused bits.
    auto c = static_cast<unsigned char>(text[data_end - 1]);
    int unused_mask = padding == 1 ? 0x03 : 0x0f;
    if ((symbol_value(c) & unused_mask) != 0) return at("Invalid last symbol", c, data_end - 1);
  }
  return "Invalid Base64";
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  for (char c : text) {
    if (c != '=' && symbol_value(static_cast<unsigned char>(c)) < 0) return fail(describe_fault(text));
  }
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t written = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written,
                             &end, sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0 || end != text.data() + text.size()) return fail(describe_fault(text));
  out.resize(written);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the length counts the terminating NUL
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vantrel::base
