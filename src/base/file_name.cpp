#include "base/file_name.h"

#include <array>
#include <clocale>
#include <cwctype>
#include <string>

#include <locale.h>

#include "base/unicode.h"

namespace vantrel::base {
namespace {

// Unicode upper case of one code point. The C.UTF-8 locale carries the full
// simple case mapping (dotless i and long s become I and S), which is what a
// Windows reader applies to device names.
char32_t to_upper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 0x20 : cp;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
  auto decoded = decode_utf8(trim_white_space_end(name.substr(0, name.find('.'))));
  if (!decoded) return false;
  std::u32string stem = *decoded;
  for (char32_t& cp : stem) cp = to_upper(cp);
  static constexpr std::array<std::u32string_view, 6> fixed = {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"};
  for (auto device : fixed) {
    if (stem == device) return true;
  }
  if (stem.size() != 4) return false;
  std::u32string_view head(stem.data(), 3);
  if (head != U"COM" && head != U"LPT") return false;
  char32_t last = stem[3];
  return (last >= U'1' && last <= U'9') || last == U'\u00B9' || last == U'\u00B2' || last == U'\u00B3';
}

}  // namespace vantrel::base
