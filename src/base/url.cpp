// The WHATWG URL parsing algorithm for special schemes, written out as plain
// functions instead of the standard's state machine: authority, host (domain,
// IPv4 with its hex/octal/short forms, IPv6), port, path with dot segments,
// query and fragment, each with the standard's percent-encode set. No Debian
// package parses URLs this way; the tests compare this code with Node's URL.
#include "base/url.h"

#include "base/ascii.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/unicode.h"

namespace vantrel::base {
namespace {

// Splits a URL into encoded parts, resolves references against a base and joins the parts again;
// it also reads and writes form-encoded pairs. The pointer form of parse_url cleans the input,
// finds the scheme and takes one of three routes: parse_other for schemes that are not special,
// parse_relative for references, parse_after_slashes for the rest. The latter two hand a position
// in the cleaned text from step to step: authority, path, then query and fragment. An error in any
// step ends the parse. Parts of special URLs are stored already encoded, so href only has to join
// them.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex has accepted; anything else falls through to the last line and
// gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// The backslash counts as a slash for special schemes. parse_other uses its own test because that
// does not hold for all schemes there.
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Percent-encode sets of the standard, as predicates on one byte. Bytes of
// non-ASCII code points (>= 0x80) are in every set.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '^' || c == '|';
}

// "%" is in none of the sets used here, so existing escapes pass through and are not encoded
// twice: "a b%20" becomes "a%20b%20".
template <class InSet>
std::string encode(std::string_view text, InSet in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be signed; bytes from 0x80 up would then be negative and index outside the
    // digit table.
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

// ---------------------------------------------------------------- hosts

bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Returns at least one part, even for an empty text, so callers may use back() unchecked. "a..b"
// gives three parts, the middle one empty. The parts are views into `text`, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// One part of an IPv4 address: decimal, octal ("0" prefix) or hex ("0x").
// Values are capped just above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // "0x" with nothing after it passes and has the value 0. A lone "0" stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    // Also reached for a digit outside the radix: "08" is octal by its prefix and is refused.
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Without the cap a long run of digits could wrap round to a small, acceptable number. One
    // more step from 2^33 still fits easily in 64 bits.
    if (value > (1ULL << 33)) value = 1ULL << 33;
  }
  return value;
}

// Decides whether a host must be an IPv4 address by its last label alone, ignoring one trailing
// dot. "1.2.3.4." and "a.0x1f" qualify, "1.2.3.com" does not.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // "09" counts as a number here although ipv4_number refuses it, so such a host is an error and
  // not a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  // The last number fills all bytes the earlier ones leave: with four parts it must be below 2^8,
  // with two below 2^24, with one below 2^32.
  std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // "127.1" starts as 1 and adds 127 << 24, which gives 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Takes the text without brackets and returns it normalised, with brackets. `piece` is the index
// of the next 16-bit piece to fill; `compress` is the index just after the "::", whose full width
// is known only at the end. Pieces that are never written stay zero.
Result<std::string> parse_ipv6(std::string_view in) {
  const auto bad = [] { return fail("invalid IPv6 address"); };
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    // The increment counts one zero piece for the "::", so it cannot stand for nothing.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return bad();
    if (in[p] == ':') {
      // A second "::" would leave the widths of both gaps undecided.
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      if (length == 0) return bad();
      // The digits just read as hex belong to a dotted IPv4 tail, so the position goes back and
      // they are read again as decimal.
      p -= length;
      // The tail fills two pieces, so at most six may come before it.
      if (piece > 6) return bad();
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (p >= in.size() || !is_digit(in[p])) return bad();
        while (p < in.size() && is_digit(in[p])) {
          int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A second digit after a leading 0, as in "01", is refused; these numbers have no
            // octal form.
            return bad();
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad();
          ++p;
        }
        // Two decimal numbers share a piece: 192 then 168 gives 0xC0, then 0xC0A8.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      // Stops a tail that ends early, such as "::1.2.3".
      if (numbers_seen != 4) return bad();
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      // A single colon at the end is an error, as in "1:2:". In "1::" the second colon is still to
      // come, so that passes.
      if (p >= in.size()) return bad();
    } else if (p < in.size()) {
      return bad();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after the gap to the end, last one first, leaving zeros behind. For
    // "1::2", compress is 2 and piece is 3, so one swap exchanges address[2] with address[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }

  // Serialise: lower-case hex, the first longest run of two or more zero
  // pieces written as "::".
  std::optional<std::size_t> run_start;
  // Starting at 1 means a single zero piece never becomes "::". The strict comparison below keeps
  // the first of two equally long runs.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (run_start && *run_start == i) {
      // The piece before the run has already written its colon, so one more completes "::"; at the
      // start both are needed.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

struct Host {
  HostKind kind = HostKind::none;
  std::string text;
};

Result<Host> parse_special_host(std::string_view text) {
  // `text` must not be empty; both callers rule that out before the call.
  if (text.front() == '[') {
    // This also refuses a lone "[", so the length minus 2 below cannot wrap.
    if (text.back() != ']') return fail("invalid IPv6 address");
    auto v6 = parse_ipv6(text.substr(1, text.size() - 2));
    if (!v6) return fail(v6.error());
    return Host{HostKind::ipv6, *v6};
  }
  // Decoding comes before all checks, so an escaped character is judged as what it stands for:
  // "ex%61mple" is "example", and "%2F" is refused as a slash.
  std::string domain = percent_decode(text);
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail("international domain names are not supported");
  }
  domain = ascii_lower(domain);
  // Runs after lower-casing, so "XN--" is found too, and on each label rather than just the first.
  for (auto label : split(domain, '.')) {
    if (label.starts_with("xn--")) return fail("international domain names are not supported");
  }
  if (domain.empty()) return fail("empty host");
  for (char c : domain) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
  }
  // From here on there is no way back to a domain: "a.1" ends in a number, fails as IPv4 and is an
  // error.
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return fail(v4.error());
    return Host{HostKind::ipv4, *v4};
  }
  return Host{HostKind::domain, domain};
}

// Neither decodes nor lower-cases, unlike the special form: letters keep their case and "%" is
// allowed. An empty host is valid here and has the kind none.
Result<Host> parse_opaque_host(std::string_view text) {
  if (text.empty()) return Host{};
  if (text.front() == '[') {
    if (text.back() != ']') return fail("invalid IPv6 address");
    auto v6 = parse_ipv6(text.substr(1, text.size() - 2));
    if (!v6) return fail(v6.error());
    return Host{HostKind::ipv6, *v6};
  }
  for (char c : text) {
    if (is_forbidden_host_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
  }
  return Host{HostKind::opaque, encode(text, in_c0_set)};
}

// ---------------------------------------------------------------- parts

struct Authority {
  std::string username;
  std::optional<std::string> password;
  Host host;
  std::optional<std::uint16_t> port;
};

// The text between "//" and the first "/", "?", "#" (or "\" for special
// schemes): userinfo up to the last "@", host, optional port.
Result<Authority> parse_authority(std::string_view auth, bool special, std::optional<std::uint16_t> default_port) {
  Authority out;
  std::string_view host_port = auth;
  // Searching from the end puts earlier "@" signs into the userinfo, where they are encoded:
  // "a@b@c" gives the user "a%40b" and the host "c".
  if (std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    host_port = auth.substr(at + 1);
    // Only the first colon separates; later ones become part of the password as "%3A".
    std::size_t colon = userinfo.find(':');
    out.username = encode(userinfo.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) {
      std::string password = encode(userinfo.substr(colon + 1), in_userinfo_set);
      // An empty password is dropped, so "u:@h" and "u@h" give the same result.
      if (!password.empty()) out.password = std::move(password);
    }
    if (host_port.empty()) return fail("empty host");
  }
  // Finds the colon before the port while passing over those inside brackets: in "[::1]:80" it is
  // the last one.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty()) {
    // Only a non-special URL may have an empty host, and then only without a port separator.
    if (special || colon != std::string_view::npos) return fail("empty host");
  }
  auto host = special ? parse_special_host(host_text) : parse_opaque_host(host_text);
  if (!host) return fail(host.error());
  out.host = std::move(*host);
  if (colon != std::string_view::npos) {
    std::string_view port_text = host_port.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return fail("invalid port number");
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the 32-bit value cannot overflow however long the text is.
      if (value > 65535) return fail("invalid port number");
    }
    if (!port_text.empty() && (!default_port || value != *default_port)) {
      out.port = static_cast<std::uint16_t>(value);
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path segments from `p` up to "?", "#" or the end; a leading slash is
// consumed. Dot segments are applied to `segments` as they come.
std::size_t parse_path(std::string_view in, std::size_t p, std::vector<std::string>& segments) {
  // The final segment always adds an entry, even an empty one, so the joined path starts with "/"
  // and an empty input gives "/".
  if (p < in.size() && is_slash(in[p])) ++p;
  while (true) {
    std::size_t start = p;
    while (p < in.size() && !is_slash(in[p]) && in[p] != '?' && in[p] != '#') ++p;
    std::string_view segment = in.substr(start, p - start);
    bool slash = p < in.size() && is_slash(in[p]);
    if (is_double_dot(segment)) {
      // A ".." at the root has nothing to remove and is ignored.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment for the trailing slash: "/a/b/.." becomes
      // "/a/".
      if (!slash) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!slash) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, in_path_set));
    }
    if (!slash) return p;
    ++p;
  }
}

std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> out;
  // Needs a path that starts with "/", as parse_path and join_path produce for special URLs;
  // substr would throw on an empty one. "/" gives one empty segment.
  for (auto s : split(std::string_view(path).substr(1), '/')) out.emplace_back(s);
  return out;
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// Query and fragment from `p` (which is at "?", "#" or the end).
void parse_query_and_fragment(std::string_view in, std::size_t p, Url& url) {
  if (p < in.size() && in[p] == '?') {
    // Only "#" ends the query, so further "?" characters belong to it. A bare "?" sets an empty
    // query, which href still writes, unlike an unset one.
    std::size_t hash = in.find('#', p + 1);
    url.query = encode(in.substr(p + 1, hash == std::string_view::npos ? hash : hash - p - 1),
                       in_special_query_set);
    p = hash == std::string_view::npos ? in.size() : hash;
  }
  if (p < in.size() && in[p] == '#') url.fragment = encode(in.substr(p + 1), in_fragment_set);
}

// Authority from `p`, then path, query and fragment.
Result<Url> parse_after_slashes(Url url, std::string_view in, std::size_t p) {
  std::size_t start = p;
  while (p < in.size() && !is_slash(in[p]) && in[p] != '?' && in[p] != '#') ++p;
  // The authority is cut off before it is parsed, so an "@" or ":" in the path or query cannot be
  // taken for part of it.
  auto auth = parse_authority(in.substr(start, p - start), true, default_port(url.scheme));
  if (!auth) return fail(auth.error());
  url.username = std::move(auth->username);
  url.password = std::move(auth->password);
  url.host_kind = auth->host.kind;
  url.host = std::move(auth->host.text);
  url.port = auth->port;
  std::vector<std::string> segments;
  p = parse_path(in, p, segments);
  url.path = join_path(segments);
  parse_query_and_fragment(in, p, url);
  return url;
}

// A reference without a scheme (or with the base's special scheme and no
// "//") resolved against a special base.
Result<Url> parse_relative(std::string_view in, std::size_t p, const Url& base) {
  Url url;
  url.scheme = base.scheme;
  if (p < in.size() && is_slash(in[p])) {
    if (p + 1 < in.size() && is_slash(in[p + 1])) {
      // Two slashes start a new authority: only the scheme is kept from the base, and extra
      // slashes are skipped.
      p += 2;
      while (p < in.size() && is_slash(in[p])) ++p;
      return parse_after_slashes(std::move(url), in, p);
    }
  }
  url.username = base.username;
  url.password = base.password;
  url.host_kind = base.host_kind;
  url.host = base.host;
  url.port = base.port;
  std::vector<std::string> segments;
  if (p < in.size() && is_slash(in[p])) {
    // A single slash replaces the base's whole path.
    p = parse_path(in, p, segments);
  } else {
    segments = path_segments(base.path);
    if (p == in.size() || in[p] == '?' || in[p] == '#') {
      // The base's query survives only if the reference is empty or just a fragment; "?x" replaces
      // it. The base's fragment is never carried over.
      if (p == in.size() || in[p] == '#') url.query = base.query;
    } else {
      // The last segment gives way to the reference: "c" against "/a/b" gives "/a/c". parse_path
      // then works on the remaining base segments, so ".." in the reference can remove them as
      // well.
      if (!segments.empty()) segments.pop_back();
      p = parse_path(in, p, segments);
    }
  }
  url.path = join_path(segments);
  parse_query_and_fragment(in, p, url);
  return url;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// file: and non-special schemes: only the host is worked out.
Result<Url> parse_other(std::string scheme, std::string_view in, std::size_t p) {
  Url url;
  url.kind = UrlKind::other;
  url.scheme = std::move(scheme);
  // href returns this text as it is, so nothing after the scheme is encoded or normalised for
  // these URLs.
  url.other_href = url.scheme + ":" + std::string(in.substr(p));
  const bool file = url.scheme == "file";
  auto slash = [&](std::size_t i) {
    return i < in.size() && (in[i] == '/' || (file && in[i] == '\\'));
  };
  // Without two slashes there is no authority, as in "mailto:a@b"; the host kind stays at its
  // default.
  if (!(slash(p) && slash(p + 1))) return url;
  p += 2;
  std::size_t start = p;
  while (p < in.size() && !slash(p) && in[p] != '?' && in[p] != '#') ++p;
  std::string_view auth = in.substr(start, p - start);
  if (file) {
    // A drive letter ("C:") or "localhost" is no host.
    bool drive = auth.size() == 2 && is_alpha(auth[0]) && (auth[1] == ':' || auth[1] == '|');
    if (auth.empty() || drive) return url;
    auto host = parse_special_host(auth);
    if (!host) return fail(host.error());
    // The host is compared after parsing, so "LOCALHOST" is recognised too.
    if (host->text != "localhost") {
      url.host_kind = host->kind;
      url.host = std::move(host->text);
    }
    return url;
  }
  // No default port is passed, so a port that is written out is always kept.
  auto parsed = parse_authority(auth, false, std::nullopt);
  if (!parsed) return fail(parsed.error());
  url.username = std::move(parsed->username);
  url.password = std::move(parsed->password);
  url.host_kind = parsed->host.kind;
  url.host = std::move(parsed->host.text);
  url.port = parsed->port;
  return url;
}

// The first invalid sequence at `pos`: its maximal valid prefix, at least
// one byte (the unit that becomes one U+FFFD).
std::size_t invalid_sequence_length(std::string_view s, std::size_t pos) {
  auto b0 = static_cast<unsigned char>(s[pos]);
  // Bounds for the second byte, narrowed below for the four lead bytes that could otherwise begin
  // an overlong form, a surrogate or a value past U+10FFFF. Later bytes use the full range again.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t len = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  while (n < len && pos + n < s.size()) {
    auto b = static_cast<unsigned char>(s[pos + n]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++n;
  }
  // E2 82 followed by "A" gives 2; E0 80 gives 1, because 80 is below the bound A0.
  return n;
}

std::string utf8_with_replacement(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t before = pos;
    if (auto cp = next_code_point(s, pos)) {
      out.append(s.substr(before, pos - before));
    } else {
      // next_code_point has moved by just one byte, so the position is set again from the start of
      // the sequence. A cut-off E2 82 thus yields one replacement character and not two.
      pos = before + invalid_sequence_length(s, before);
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::host_and_port() const {
  return port ? host + ":" + std::to_string(*port) : host;
}

std::string Url::origin() const {
  // URLs that are not special all share this text, so equal origin texts do not prove an equal
  // origin for them.
  if (kind != UrlKind::special) return "null";
  return scheme + "://" + host_and_port();
}

std::string Url::href() const {
  if (kind == UrlKind::other) return other_href;
  std::string out = scheme + "://";
  if (has_credentials()) {
    out += username;
    if (password) out += ":" + *password;
    out += '@';
  }
  out += host_and_port();
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view raw, const Url* base) {
  // Checked once for the whole input, so the later steps can work byte by byte.
  if (!is_valid_utf8(raw)) return fail("invalid UTF-8 in URL");
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  for (char c : raw.substr(b, e - b)) {
    // These are removed everywhere, even inside the scheme, so a line break within "http" does no
    // harm. All positions from here on refer to `in`, not to `raw`.
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }

  std::size_t p = 0;
  std::optional<std::string> scheme;
  if (!in.empty() && is_alpha(in[0])) {
    std::size_t j = 1;
    while (j < in.size() && (is_alpha(in[j]) || is_digit(in[j]) || in[j] == '+' || in[j] == '-' || in[j] == '.')) ++j;
    // Without the colon the letters were the start of a path, and p stays at 0 so that they are
    // read again.
    if (j < in.size() && in[j] == ':') {
      scheme = ascii_lower(std::string_view(in).substr(0, j));
      p = j + 1;
    }
  }
  if (!scheme) {
    if (base == nullptr) return fail("relative URL without a base");
    if (base->kind != UrlKind::special) return fail("relative URL against an unsupported base");
    return parse_relative(in, 0, *base);
  }
  if (!is_special_scheme(*scheme)) return parse_other(std::move(*scheme), in, p);
  if (base != nullptr && base->kind == UrlKind::special && base->scheme == *scheme &&
      !(p + 1 < in.size() && in[p] == '/' && in[p + 1] == '/')) {
    return parse_relative(in, p, *base);
  }
  Url url;
  url.scheme = std::move(*scheme);
  while (p < in.size() && is_slash(in[p])) ++p;
  return parse_after_slashes(std::move(url), in, p);
}

Result<Url> parse_url(std::string_view input, std::string_view base) {
  // The base is parsed without a base of its own, so it must be absolute.
  auto parsed_base = parse_url(base);
  if (!parsed_base) return fail(parsed_base.error());
  return parse_url(input, &*parsed_base);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An incomplete or non-hex escape such as "%4" or "%zz" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      // The loop's own step passes the last digit. Decoded output is not looked at again, so
      // "%2541" gives "%41" and not "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

FormPairs form_urldecode(std::string_view text) {
  FormPairs out;
  for (auto piece : split(text, '&')) {
    if (piece.empty()) continue;
    // Only the first "=" separates: "a=b=c" has the value "b=c". Without one, the whole piece is
    // the name and the value is empty.
    std::size_t eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    // Must come before percent-decoding; afterwards a real plus from "%2B" would turn into a space
    // too.
    for (auto& c : name) if (c == '+') c = ' ';
    for (auto& c : value) if (c == '+') c = ' ';
    out.emplace_back(utf8_with_replacement(percent_decode(name)),
                     utf8_with_replacement(percent_decode(value)));
  }
  return out;
}

std::string form_urlencode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out += ch;
    } else if (ch == ' ') {
      // A literal plus is encoded as "%2B" below, so form_urldecode can tell the two apart.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string form_urlencode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Works as a first-pair test even for empty names, since each pair writes at least "=".
    if (!out.empty()) out += '&';
    out += form_urlencode_component(name);
    out += '=';
    out += form_urlencode_component(value);
  }
  return out;
}

void append_query_pair(Url& url, std::string_view name, std::string_view value) {
  // Encoding both sides keeps "&", "=" and "#" in the data from splitting the pair or ending the
  // query.
  std::string pair = form_urlencode_component(name) + "=" + form_urlencode_component(value);
  if (url.query && !url.query->empty()) {
    *url.query += "&" + pair;
  } else {
    // Used for an unset and for an empty query alike, so the result never starts with "&".
    url.query = std::move(pair);
  }
}

}  // namespace vantrel::base
