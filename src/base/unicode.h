// Text helpers in Unicode terms. "Characters" here are code points, the
// unit in which the program's length limits are stated. Texts are UTF-8;
// functions that take possibly invalid text say what they do with bad bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::base {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The code points of valid UTF-8, or nothing for invalid text.
std::optional<std::u32string> decode_utf8(std::string_view text);

// Decodes one code point at `pos` and advances `pos` past it. On an invalid
// sequence returns nothing and advances by one byte.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` (a surrogate or a value above U+10FFFF
// appends U+FFFD).
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view text);

// The Unicode White_Space property: U+0009–000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000–200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t cp);

// Control characters: U+0000–001F and U+007F–009F.
bool is_control(char32_t cp);
// True when the text holds a control character (invalid bytes are not).
bool has_control(std::string_view text);

// Removes White_Space code points from both ends / the start / the end.
// Invalid bytes count as non-space, so they stop the trim and are kept.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// True when the text is empty or White_Space only.
bool is_blank(std::string_view text);

// Number of code points; each invalid byte counts as one.
std::size_t count_code_points(std::string_view text);

// The longest prefix of at most `max_code_points` code points (counted as
// count_code_points counts), never splitting a valid sequence.
std::string_view cut_code_points(std::string_view text, std::size_t max_code_points);

}  // namespace vantrel::base
