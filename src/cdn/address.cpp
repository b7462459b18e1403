// The public-address test. Ranges are kept as (prefix, length) tables so that
// each refused range reads as it is usually written.
#include "cdn/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vantrel::cdn {
namespace {

struct Range4 {
  std::uint32_t prefix;
  int bits;
};

constexpr std::uint32_t ip4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr Range4 REFUSED_V4[] = {
    {ip4(0, 0, 0, 0), 8},       {ip4(10, 0, 0, 0), 8},     {ip4(100, 64, 0, 0), 10},  {ip4(127, 0, 0, 0), 8},
    {ip4(169, 254, 0, 0), 16},  {ip4(172, 16, 0, 0), 12},  {ip4(192, 0, 0, 0), 16},   {ip4(192, 88, 99, 0), 24},
    {ip4(192, 168, 0, 0), 16},  {ip4(198, 18, 0, 0), 15},  {ip4(198, 51, 100, 0), 24}, {ip4(203, 0, 113, 0), 24},
    {ip4(224, 0, 0, 0), 3},
};

bool in_range4(std::uint32_t addr, const Range4& r) {
  const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - r.bits);
  return (addr & mask) == (r.prefix & mask);
}

struct Range6 {
  std::array<std::uint8_t, 4> prefix;  // the leading 32 bits are enough for every range below
  int bits;
};

constexpr Range6 REFUSED_V6_IN_GLOBAL[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},  // special-purpose assignments
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02, 0x00, 0x00}, 16},  // 6to4
    {{0x3f, 0xff, 0x00, 0x00}, 16},  // documentation
};

bool in_range6(const std::array<std::uint8_t, 16>& b, const Range6& r) {
  int bits = r.bits;
  // Compares byte by byte until the length is used up. For length 23 the masks are 0xFF, 0xFF and
  // 0xFE, so 2001:1ff:: is inside the range and 2001:200:: is not. Lengths above 32 would need a
  // longer prefix array.
  for (int i = 0; i < 4 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xFF : std::uint8_t(0xFF << (8 - bits));
    if ((b[i] & mask) != (r.prefix[i] & mask)) return false;
  }
  return true;
}

}  // namespace

IpAddress IpAddress::v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.size() > 64) return std::nullopt;
  // inet_pton wants a terminated string, which a view does not promise.
  const std::string s(text);
  IpAddress out;
  in_addr a4{};
  // inet_pton (unlike inet_aton) takes only the four-part decimal form.
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(out.bytes.data(), &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return std::nullopt;
  IpAddress out;
  // The length is tested together with the family, so the copy below never reads past a short
  // structure. Copying also avoids relying on the alignment of the caller's buffer.
  if (addr->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    sockaddr_in sin;
    std::memcpy(&sin, addr, sizeof sin);
    std::memcpy(out.bytes.data(), &sin.sin_addr, 4);
    return out;
  }
  if (addr->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, addr, sizeof sin6);
    out.v6 = true;
    std::memcpy(out.bytes.data(), &sin6.sin6_addr, 16);
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  // Sized for the longest IPv6 text, which leaves room for IPv4 as well.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> IpAddress::mapped_v4() const {
  if (!v6) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
  return v4_of(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool is_public_address(const IpAddress& address) {
  if (address.mapped_v4()) return false;
  if (!address.v6) {
    const std::uint32_t a = ip4(address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3]);
    for (const auto& r : REFUSED_V4) {
      if (in_range4(a, r)) return false;
    }
    return true;
  }
  // The mask keeps the top three bits, so first bytes 0x20 to 0x3F go on to the table, while
  // fe80:: and ::1 stop here.
  if ((address.bytes[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
  for (const auto& r : REFUSED_V6_IN_GLOBAL) {
    if (in_range6(address.bytes, r)) return false;
  }
  return true;
}

}  // namespace vantrel::cdn
