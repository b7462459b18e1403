// Hand-written UTF-8 decoding and the White_Space table: the standard library
// has neither, and the set of white-space code points is small and fixed.
#include "base/unicode.h"

namespace vantrel::base {

// Converts between UTF-8 and code points, and trims, counts and cuts text in units of code points.
// The functions that scan UTF-8 loop over next_code_point, which moves the shared byte position
// forward on each call, even over bad bytes, so the loops end on any input. It reads the first
// byte unchecked, so callers must keep the position below the text's size.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong forms, and bytes above F4 only values past U+10FFFF, so
  // neither is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  if (text.size() - pos < len) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is skipped, so the byte that broke the sequence is read afresh: in E2
      // 41 the "A" is not lost.
      ++pos;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = cp << 6 | (b & 0x3F);
  }
  // Catches what the lead byte alone cannot: E0 80 80 is overlong, ED A0 80 is a surrogate, F4 90
  // 80 80 is too large.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  // A text never has more code points than bytes, so this is enough.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = next_code_point(text, pos);
    if (!cp) return std::nullopt;
    out += *cp;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9: the top bits 3 go in the lead byte, the low six bits 0x29 in the next.
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto cp = next_code_point(text, pos);
    if (cp && is_control(*cp)) return true;
  }
  return false;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto cp = next_code_point(text, next);
    if (!cp || !is_white_space(*cp)) break;
    // Advanced only after the code point proved to be white space, so the one that stops the loop
    // stays in the result.
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_white_space_end(std::string_view text) {
  // Walk forward, remembering where the last non-space code point ended.
  std::size_t pos = 0;
  std::size_t keep = 0;
  while (pos < text.size()) {
    auto cp = next_code_point(text, pos);
    // Inner spaces are kept because a later non-space moves the mark past them: for "a b  " it
    // ends at 3. Text of spaces only leaves it at 0.
    if (!cp || !is_white_space(*cp)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

bool is_blank(std::string_view text) { return trim_white_space_start(text).empty(); }

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The result is ignored on purpose: a bad byte advances the position by one and counts as one.
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

std::string_view cut_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_code_points && pos < text.size(); ++n) next_code_point(text, pos);
  // The position always rests on the end of a decoded unit and never passes the end of the text.
  return text.substr(0, pos);
}

}  // namespace vantrel::base
