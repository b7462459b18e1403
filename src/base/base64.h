// Standard Base64 (RFC 4648 alphabet with "+" and "/"). Decoding is strict:
// padding is required, no white space or other characters are allowed, and
// the unused bits of the last symbol must be zero, so each byte string has
// exactly one accepted text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::base {

// Decodes `text`; the error describes the first fault ("Invalid symbol 32,
// offset 4.", "Invalid padding", "Invalid last symbol 66, offset 2.",
// "Invalid input length").
Result<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// Encodes with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

}  // namespace vantrel::base
