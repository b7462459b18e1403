// The text functions search cuts its snippets with, computed the way SQLite's
// built-in lower(), instr(), substr() and json_object() compute them, so that
// the lines of an asset can be matched in the program instead of one SQL
// function call per line (which costs most of a search). Each gives the same
// bytes as its SQLite counterpart for any text, valid UTF-8 or not;
// search_text_test.cpp compares them with SQLite itself.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrel::library {

// Whether SQLite's lower() folds only the ASCII letters A-Z (a build without
// ICU, as Debian's). Asked of SQLite once per process.
bool sqlite_lower_is_ascii(sqlite3* conn);

// Whether `text` holds an ASCII letter (either case): a query without one is
// found in lower(line) exactly where it is found in the line itself.
bool has_ascii_letter(std::string_view text);

// lower(text): A-Z become a-z, every other byte stays.
std::string ascii_lower(std::string_view text);

// instr(haystack, needle) on texts: the 1-based position, in characters, of
// the first occurrence of `needle` that starts a character, or 0. A character
// is a byte and the continuation bytes (10xxxxxx) after it. `needle` is not
// empty.
std::size_t sqlite_instr(std::string_view haystack, std::string_view needle);

// substr(text, start, count) on a text, start >= 1: skips start-1 characters
// and keeps at most `count`, stopping at a NUL byte. Here a character is a
// byte, and when that byte is 0xC0 or above, the continuation bytes after it.
std::string_view sqlite_substr(std::string_view text, std::size_t start, std::size_t count);

// Appends `text` as json_object() writes a text value: in double quotes, with
// '"' and '\' escaped, \b \t \n \f \r for those controls and \u00XX for the
// other bytes below 0x20; every other byte as it is.
void append_sqlite_json_string(std::string& out, std::string_view text);

}  // namespace vantrel::library
