// UUID generation (libsodium random bytes with the version and variant bits
// set per RFC 4122) and parsing of the four common textual forms.
#include "base/uuid.h"
#include "base/ascii.h"

#include "base/random.h"

namespace vantrel::base {
namespace {

// Parsing narrows text in stages: parse_uuid picks a form by length alone and strips any wrapper,
// parse_hyphenated checks and drops the hyphens, and parse_simple packs digit pairs into bytes.
// Uuid::text reverses this, always in lower case. The functions share no state, and malformed text
// comes back as a failed Result.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, no separators.
Result<Uuid> parse_simple(std::string_view hex) {
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    // Indexing is unchecked, so callers must pass 32 characters.
    int hi = hex_value(hex[2 * i]);
    int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid character in UUID");
    // '6' and '7' give 6 << 4 | 7 = 0x67.
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

// 36 characters, 8-4-4-4-12.
Result<Uuid> parse_hyphenated(std::string_view text) {
  std::string hex;
  hex.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_here = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_here) {
      if (text[i] != '-') return fail("invalid UUID group layout");
    } else {
      // Refusing stray hyphens leaves exactly 36 - 4 = 32 characters for parse_simple.
      if (text[i] == '-') return fail("invalid UUID group layout");
      hex += text[i];
    }
  }
  return parse_simple(hex);
}

}  // namespace

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Counts bytes, not characters: four bytes make eight digits, hence the first hyphen.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

Uuid new_uuid() {
  Uuid u;
  random_fill(u.bytes);
  // Keeps the low four random bits: 0xb7 becomes 0x47.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  // Forces the top bits to 10, so the byte lies in 0x80 to 0xbf.
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

std::string new_uuid_text() { return new_uuid().text(); }

Result<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_simple(text);
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return fail("invalid UUID braces");
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!iequals_ascii(text.substr(0, kUrn.size()), kUrn)) return fail("invalid UUID URN prefix");
      // The prefix has 9 characters, leaving 45 - 9 = 36.
      return parse_hyphenated(text.substr(kUrn.size()));
    default:
      return fail("invalid UUID length");
  }
}

}  // namespace vantrel::base
