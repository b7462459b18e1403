// Strict SemVer 2.0.0 parsing and ordering. Numeric identifiers are compared
// as digit strings (length first after stripping zeros) so build metadata of
// any length orders correctly without overflowing.
#include "base/semver.h"

#include <algorithm>

namespace vantrel::base {
namespace {

// Reads version text from left to right into a SemVer and orders two of them. parse_semver takes
// three numbers through one shared position, splits what is left at the first "+" and hands each
// half to read_identifiers; the first failure ends the parse. The comparison functions go from the
// most significant field down and return the first non-zero result, so later fields matter only on
// a tie. Both orderings share the same identifier comparison, and compare_semver is the precedence
// order with build metadata as a last tie-break.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// One of the three version numbers, ending at `pos`.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, const char* name) {
  std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  if (pos == start) {
    if (start == text.size()) {
      return fail(std::string("unexpected end of input while parsing ") + name);
    }
    return fail(std::string("unexpected character while parsing ") + name);
  }
  // A lone "0" is a valid number; "01" is not.
  if (pos - start > 1 && text[start] == '0') {
    return fail(std::string("invalid leading zero in ") + name);
  }
  std::uint64_t value = 0;
  for (std::size_t i = start; i < pos; ++i) {
    auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, because the product itself could wrap. With value
    // 1844674407370955161 a last digit of 5 still fits (the largest 64-bit number), while a 6
    // lowers the quotient by one and fails.
    if (value > (UINT64_MAX - digit) / 10) {
      return fail(std::string("value of ") + name + " exceeds the 64-bit range");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers from `part` (the text after "-" or "+").
Result<std::vector<std::string>> read_identifiers(std::string_view part, bool prerelease) {
  const char* what = prerelease ? "pre-release identifier" : "build metadata identifier";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = part.find('.', start);
    // Without a further dot the count is npos, which takes the rest. "a..b", a trailing dot and an
    // empty part each give an empty identifier and fail below.
    std::string_view id = part.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty()) return fail(std::string("empty ") + what);
    if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
      return fail(std::string("unexpected character in ") + what);
    }
    // Applies to pre-release only: "-01" is refused but "+01" is kept, so compare_digit_strings
    // has to cope with leading zeros. "0a" passes because it is not purely numeric.
    if (prerelease && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return fail(std::string("invalid leading zero in ") + what);
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int sign(int v) { return (v > 0) - (v < 0); }

int compare_numbers(std::uint64_t a, std::uint64_t b) { return (a > b) - (a < b); }

// Numeric identifiers by value, ties to the shorter spelling.
int compare_digit_strings(std::string_view a, std::string_view b) {
  // For an all-zero string the search returns npos; the min turns that into the length, so substr
  // gives an empty view instead of throwing. "007" becomes "7", "000" becomes "".
  std::string_view sa = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  std::string_view sb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  // At equal length, character order is numeric order.
  if (int c = sign(sa.compare(sb)); c != 0) return c;
  // "1" and "01" have the same value; the shorter one sorts first, so different spellings never
  // compare as equal.
  return compare_numbers(a.size(), b.size());
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    bool na = all_digits(a[i]);
    bool nb = all_digits(b[i]);
    int c = 0;
    if (na && nb) {
      c = compare_digit_strings(a[i], b[i]);
    } else if (na != nb) {
      // Exactly one side is numeric here, and that side is the lower one.
      c = na ? -1 : 1;
    } else {
      c = sign(a[i].compare(b[i]));
    }
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list wins: "alpha" is below "alpha.1".
  return compare_numbers(a.size(), b.size());
}

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < prerelease.size(); ++i) out += (i == 0 ? "-" : ".") + prerelease[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semantic version");
  SemVer v;
  std::size_t pos = 0;
  auto major = read_number(text, pos, "major version number");
  if (!major) return fail(major.error());
  if (pos == text.size() || text[pos] != '.') return fail("expected a dot after the major version number");
  ++pos;
  auto minor = read_number(text, pos, "minor version number");
  if (!minor) return fail(minor.error());
  if (pos == text.size() || text[pos] != '.') return fail("expected a dot after the minor version number");
  ++pos;
  auto patch = read_number(text, pos, "patch version number");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;

  std::string_view rest = text.substr(pos);
  // The split at "+" comes first because "-" is legal inside build metadata: in "1.0.0+a-b" the
  // pre-release part is empty. A second "+" is no identifier character, so read_identifiers
  // refuses it.
  std::size_t plus = rest.find('+');
  std::string_view pre = rest.substr(0, plus);
  if (!pre.empty()) {
    if (pre[0] != '-') return fail("unexpected character after the patch version number");
    // "1.0.0-" passes an empty text here and fails as an empty identifier.
    auto ids = read_identifiers(pre.substr(1), true);
    if (!ids) return fail(ids.error());
    v.prerelease = std::move(*ids);
  }
  if (plus != std::string_view::npos) {
    auto ids = read_identifiers(rest.substr(plus + 1), false);
    if (!ids) return fail(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

int compare_semver_precedence(const SemVer& a, const SemVer& b) {
  if (int c = compare_numbers(a.major, b.major); c != 0) return c;
  if (int c = compare_numbers(a.minor, b.minor); c != 0) return c;
  if (int c = compare_numbers(a.patch, b.patch); c != 0) return c;
  // Must be settled before the lists are compared: compare_identifiers puts an empty list lowest,
  // which would sort 1.0.0 below 1.0.0-rc.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  return compare_identifiers(a.prerelease, b.prerelease);
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (int c = compare_semver_precedence(a, b); c != 0) return c;
  // The opposite sign to the pre-release rule: 1.0.0 is below 1.0.0+1.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

}  // namespace vantrel::base
