#include "cdn/address.h"

#include <gtest/gtest.h>

namespace vantrel::cdn {
namespace {

TEST(PublicAddress, RangeEdges) {
  struct Case {
    const char* address;
    bool is_public;
  };
  // Each refused range with the addresses just outside and at both ends.
  const Case cases[] = {
      {"0.0.0.0", false},        {"0.255.255.255", false},   {"1.0.0.0", true},
      {"9.255.255.255", true},   {"10.0.0.0", false},        {"10.255.255.255", false},  {"11.0.0.0", true},
      {"100.63.255.255", true},  {"100.64.0.0", false},      {"100.127.255.255", false}, {"100.128.0.0", true},
      {"126.255.255.255", true}, {"127.0.0.0", false},       {"127.255.255.255", false}, {"128.0.0.0", true},
      {"169.253.255.255", true}, {"169.254.0.0", false},     {"169.254.255.255", false}, {"169.255.0.0", true},
      {"172.15.255.255", true},  {"172.16.0.0", false},      {"172.31.255.255", false},  {"172.32.0.0", true},
      {"191.255.255.255", true}, {"192.0.0.0", false},       {"192.0.255.255", false},   {"192.1.0.0", true},
      {"192.88.98.255", true},   {"192.88.99.0", false},     {"192.88.99.255", false},   {"192.88.100.0", true},
      {"192.167.255.255", true}, {"192.168.0.0", false},     {"192.168.255.255", false}, {"192.169.0.0", true},
      {"198.17.255.255", true},  {"198.18.0.0", false},      {"198.19.255.255", false},  {"198.20.0.0", true},
      {"198.51.99.255", true},   {"198.51.100.0", false},    {"198.51.100.255", false},  {"198.51.101.0", true},
      {"203.0.112.255", true},   {"203.0.113.0", false},     {"203.0.113.255", false},   {"203.0.114.0", true},
      {"223.255.255.255", true}, {"224.0.0.0", false},       {"255.255.255.255", false},
      // IPv6: only 2000::/3, minus the special and documentation blocks.
      {"::", false},             {"::1", false},             {"fe80::1", false},         {"fc00::1", false},
      {"fd12:3456::1", false},   {"ff02::1", false},         {"1fff:ffff::1", false},    {"2000::", true},
      {"3fff:ffff::1", false},   {"3ffe:ffff::1", true},     {"4000::", false},
      {"2001::", false},         {"2001:1ff:ffff::1", false}, {"2001:200::", true},
      {"2001:db7:ffff::1", true}, {"2001:db8::", false},     {"2001:db8:ffff::1", false}, {"2001:db9::", true},
      {"2001:4860::8888", true}, {"2002::", false},          {"2002:ffff::1", false},    {"2003::", true},
      {"2400:cb00::1", true},
      // IPv4-mapped addresses are refused whatever they carry: a host has no
      // business resolving to one, and the socket would reach the IPv4 host.
      {"::ffff:127.0.0.1", false}, {"::ffff:7f00:1", false}, {"::ffff:10.0.0.5", false},
      {"::ffff:8.8.8.8", false},   {"::ffff:0:0", false},
      // IPv4-compatible (deprecated) and NAT64 forms stay outside 2000::/3.
      {"::127.0.0.1", false},    {"64:ff9b::8.8.8.8", false},
  };
  for (const auto& c : cases) {
    auto a = IpAddress::parse(c.address);
    ASSERT_TRUE(a.has_value()) << c.address;
    EXPECT_EQ(is_public_address(*a), c.is_public) << c.address;
  }
}

TEST(PublicAddress, ParseTakesOnlyStrictNumericForms) {
  // Spellings that inet_aton or a URL parser would turn into 127.0.0.1 or
  // 10.0.0.1 are not addresses to this parser; the resolver or the URL parser
  // decides what they mean, and the result is classified as an address.
  for (const char* text :
       {"127.1", "0x7f.1", "017700000001", "2130706433", "0", "012.0.0.1", "[::1]", "::1%lo", "host"}) {
    EXPECT_FALSE(IpAddress::parse(text).has_value()) << text;
  }
  EXPECT_EQ(IpAddress::parse("::ffff:7f00:1")->text(), "::ffff:127.0.0.1");
}

}  // namespace
}  // namespace vantrel::cdn
