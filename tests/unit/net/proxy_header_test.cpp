/*
 * Checks the exact bytes that ProxyHeader builds for a version and an address pair, and how
 * ProxyVersionOf maps text to a version. A table pairs each input with its full expected header,
 * and one loop compares them, so a new case is just a new row.
 */
#include "net/proxy_header.h"

#include <gtest/gtest.h>

namespace ferrowire::net {
namespace {

// Both texts must be ones FromText accepts, scoped ones such as fe80::1%lo included, because
// value() is taken straight away.
ClientAddresses addrs(const char* client, uint16_t cport, const char* local, uint16_t lport) {
  return {Endpoint::FromText(client, cport).value(), Endpoint::FromText(local, lport).value()};
}

// The explicit 12 keeps the whole signature: without it the string would end at the NUL after four
// bytes.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

TEST(ProxyHeader, VersionsAndFamilies) {
  struct Case {
    ProxyVersion v;
    ClientAddresses a;
    std::string want;
  };
  // In the V2 rows the two bytes before the addresses give the length of what follows, high byte
  // first: 0x000c is 4+4+2+2 for IPv4, 0x0024 is 16+16+2+2 for IPv6. Ports use the same order, so
  // 443 is 01 bb.
  const std::vector<Case> cases = {
      {ProxyVersion::V1, addrs("192.0.2.1", 56324, "10.0.0.2", 443), "PROXY TCP4 192.0.2.1 10.0.0.2 56324 443\r\n"},
      {ProxyVersion::V1, addrs("2001:db8::1", 1, "::1", 65535), "PROXY TCP6 2001:db8::1 ::1 1 65535\r\n"},
      // IPv4 clients of a dual-stack listener.
      {ProxyVersion::V1, addrs("::ffff:192.0.2.1", 5, "::ffff:127.0.0.1", 6), "PROXY TCP4 192.0.2.1 127.0.0.1 5 6\r\n"},
      // Link-local addresses go without their interface.
      {ProxyVersion::V1, addrs("fe80::1%lo", 7, "fe80::2%lo", 8), "PROXY TCP6 fe80::1 fe80::2 7 8\r\n"},
      // The socket no longer knows its addresses: the client is gone.
      {ProxyVersion::V1, {}, "PROXY UNKNOWN\r\n"},
      {ProxyVersion::V2, addrs("192.0.2.1", 0x1234, "10.0.0.2", 443),
       kSig + std::string("\x21\x11\x00\x0c\xc0\x00\x02\x01\x0a\x00\x00\x02\x12\x34\x01\xbb", 16)},
      {ProxyVersion::V2, addrs("::ffff:192.0.2.1", 1, "::ffff:10.0.0.2", 2),
       kSig + std::string("\x21\x11\x00\x0c\xc0\x00\x02\x01\x0a\x00\x00\x02\x00\x01\x00\x02", 16)},
      {ProxyVersion::V2, addrs("2001:db8::1", 1, "::1", 2),
       kSig + std::string("\x21\x21\x00\x24", 4) + std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') +
           "\x01" + std::string(15, '\0') + "\x01" + std::string("\x00\x01\x00\x02", 4)},
      {ProxyVersion::V2, {}, kSig + std::string("\x20\x00\x00\x00", 4)},
      {ProxyVersion::None, addrs("192.0.2.1", 1, "10.0.0.2", 2), ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The printed index, counted from 0, names the failing row, and later rows still run.
    EXPECT_EQ(ProxyHeader(cases[i].v, cases[i].a), cases[i].want) << i;
  }
}

TEST(ProxyHeader, VersionNames) {
  EXPECT_EQ(ProxyVersionOf("v1"), ProxyVersion::V1);
  EXPECT_EQ(ProxyVersionOf("V2"), ProxyVersion::V2);
  EXPECT_EQ(ProxyVersionOf(""), ProxyVersion::None);
  // An unknown name gives the same None as an empty one, so the result alone cannot tell them
  // apart.
  EXPECT_EQ(ProxyVersionOf("v3"), ProxyVersion::None);
}

}  // namespace
}  // namespace ferrowire::net
