// Internet addresses and the public-address test that every media download
// passes before (and again while) it connects.
//
// Only addresses that are routable on the public internet may be reached:
// the private, loopback, link-local, shared, documentation, benchmarking,
// relay and multicast ranges are refused, and so is everything in IPv6
// outside global unicast 2000::/3 except for the sub-ranges that are
// documentation, transition or special purpose. Every IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is refused, even one carrying a public IPv4
// address: a media host never needs one.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::cdn {

struct IpAddress {
  bool v6 = false;
  // IPv4: the first 4 bytes; IPv6: all 16, network order.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Strict numeric forms only: dotted-quad decimal IPv4, or IPv6 text as
  // inet_pton reads it (no brackets, no zone).
  static std::optional<IpAddress> parse(std::string_view text);
  static std::optional<IpAddress> from_sockaddr(const sockaddr* addr, socklen_t len);

  // Canonical text (inet_ntop).
  std::string text() const;
  // The IPv4 address an IPv4-mapped IPv6 address carries.
  std::optional<IpAddress> mapped_v4() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

bool is_public_address(const IpAddress& address);

}  // namespace vantrel::cdn
