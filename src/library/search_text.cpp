// SQLite's text functions, byte for byte (see search_text.h).
#include "library/search_text.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <string.h>

namespace vantrel::library {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool sqlite_lower_is_ascii(sqlite3* conn) {
  // 0: not asked yet, 1: ASCII only, 2: folds more (or could not tell).
  static std::atomic<int> known{0};
  int k = known.load(std::memory_order_relaxed);
  if (k == 0) {
    sqlite3_stmt* stmt = nullptr;
    k = 2;
    // A Latin capital, a Greek capital and the ASCII letters: only the last
    // change when lower() knows ASCII alone.
    if (sqlite3_prepare_v2(conn, "SELECT lower('\xC3\x84\xCE\xA3" "AZaz')='\xC3\x84\xCE\xA3" "azaz'", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_int(stmt, 0) == 1) {
      k = 1;
    }
    sqlite3_finalize(stmt);
    known.store(k, std::memory_order_relaxed);
  }
  return k == 1;
}

bool has_ascii_letter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::size_t sqlite_instr(std::string_view haystack, std::string_view needle) {
  // SQLite tries each character start in turn: the first byte, then every
  // byte that is not a continuation byte. A byte search finds the same first
  // occurrence whenever it lands on such a start.
  if (needle.empty() || needle.size() > haystack.size()) return 0;
  std::size_t from = 0;
  for (;;) {
    const void* found = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
    if (found == nullptr) return 0;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - haystack.data());
    if (at == 0 || !is_continuation(static_cast<unsigned char>(haystack[at]))) {
      std::size_t position = 1;
      for (std::size_t i = 1; i <= at; ++i) position += !is_continuation(static_cast<unsigned char>(haystack[i]));
      return position;
    }
    from = at + 1;
  }
}

std::string_view sqlite_substr(std::string_view text, std::size_t start, std::size_t count) {
  const char* z = text.data();
  const char* end = text.data() + text.size();
  // The text is read as a C string: it ends at the first NUL byte.
  if (const void* nul = std::memchr(z, 0, text.size())) end = static_cast<const char*>(nul);
  auto skip = [end](const char*& p) {
    if (static_cast<unsigned char>(*p++) >= 0xC0) {
      while (p < end && is_continuation(static_cast<unsigned char>(*p))) ++p;
    }
  };
  for (std::size_t n = start > 0 ? start - 1 : 0; n > 0 && z < end; --n) skip(z);
  const char* z2 = z;
  for (std::size_t n = count; n > 0 && z2 < end; --n) skip(z2);
  return {z, static_cast<std::size_t>(z2 - z)};
}

void append_sqlite_json_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '"' && c != '\\' && c > 0x1F) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\b': out += 'b'; break;
      case '\t': out += 't'; break;
      case '\n': out += 'n'; break;
      case '\f': out += 'f'; break;
      case '\r': out += 'r'; break;
      default:
        out += "u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

}  // namespace vantrel::library
