#include "net/address.h"
#include "net/accept.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/un.h>

#include <cstring>

#include "net/loopback.h"

namespace ferrowire::net {
namespace {

TEST(AddressText, BracketsHostsWithAColon) {
  EXPECT_EQ(AddressText("0.0.0.0", 8080), "0.0.0.0:8080");
  EXPECT_EQ(AddressText("::1", 8443), "[::1]:8443");
  EXPECT_EQ(AddressText("", 8080), ":8080");
  EXPECT_EQ(AddressText("[::1]", 80), "[[::1]]:80");
  EXPECT_EQ(AddressText("example.com", -1), "example.com:-1");
}

TEST(SplitHostPort, AcceptsAndRejects) {
  struct Case {
    const char* text;
    const char* host;  // null: an error with text `port`
    const char* port;
  };
  const Case cases[] = {
      {"0.0.0.0:8080", "0.0.0.0", "8080"},
      {"[::1]:8443", "::1", "8443"},
      {":8080", "", "8080"},
      {"localhost:", "localhost", ""},
      {"[[::1]]:80", nullptr, "address [[::1]]:80: missing port in address"},
      {"::1:80", nullptr, "address ::1:80: too many colons in address"},
      {"[::1]80", nullptr, "address [::1]80: missing port in address"},
      {"host", nullptr, "address host: missing port in address"},
      {"[::1:80", nullptr, "address [::1:80: missing ']' in address"},
      {"a]:80", nullptr, "address a]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto r = SplitHostPort(c.text);
    if (c.host) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text;
      EXPECT_EQ(r->host, c.host) << c.text;
      EXPECT_EQ(r->port, c.port) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text, c.port);
    }
  }
}

TEST(ParsePort, RangeSignAndNames) {
  EXPECT_EQ(ParsePort("0").value(), 0);
  EXPECT_EQ(ParsePort("").value(), 0);
  EXPECT_EQ(ParsePort("65535").value(), 65535);
  EXPECT_EQ(ParsePort("+80").value(), 80);
  EXPECT_EQ(ParsePort("-1").error().text, "address -1: invalid port");
  EXPECT_EQ(ParsePort("65536").error().text, "address 65536: invalid port");
  EXPECT_EQ(ParsePort("99999999999999999999").error().text,
            "address 99999999999999999999: invalid port");
  EXPECT_FALSE(ParsePort("no-such-service"));
}

// Texts as the log lines and PROXY headers print them: inet_ntop's form,
// IPv6 in brackets after the port is added, the zone of IPv6 after a '%'.
TEST(Endpoint, TextRoundTripsAndSocketAddresses) {
  struct Case {
    const char* in;
    const char* ip;    // as printed; null: not an IP literal
    const char* text;  // EndpointText at port 8443
    int family;
    bool loopback;
    bool mapped;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", "192.0.2.1:8443", AF_INET, false, false},
      {"0.0.0.0", "0.0.0.0", "0.0.0.0:8443", AF_INET, false, false},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:8443", AF_INET, true, false},
      {"127.1.2.3", "127.1.2.3", "127.1.2.3:8443", AF_INET, true, false},
      {"255.255.255.255", "255.255.255.255", "255.255.255.255:8443", AF_INET, false, false},
      {"::", "::", "[::]:8443", AF_INET6, false, false},
      {"::1", "::1", "[::1]:8443", AF_INET6, true, false},
      {"0:0:0:0:0:0:0:1", "::1", "[::1]:8443", AF_INET6, true, false},
      {"2001:0DB8:0000:0000:0000:0000:0000:000a", "2001:db8::a", "[2001:db8::a]:8443", AF_INET6, false, false},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1", "[1:0:0:1::1]:8443", AF_INET6, false, false},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0", "[1:0:1:0:1:0:1:0]:8443", AF_INET6, false, false},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1", "[::ffff:192.0.2.1]:8443", AF_INET6, false, true},
      {"::ffff:c000:201", "::ffff:192.0.2.1", "[::ffff:192.0.2.1]:8443", AF_INET6, false, true},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "[::ffff:127.0.0.1]:8443", AF_INET6, false, true},
      // A zone that is no interface name counts as a number, and 0 is none.
      {"2001:db8::1%7", "2001:db8::1%7", "[2001:db8::1%7]:8443", AF_INET6, false, false},
      {"2001:db8::1%eth0", "2001:db8::1", "[2001:db8::1]:8443", AF_INET6, false, false},
      {"fe80::1%4000000", "fe80::1%4000000", "[fe80::1%4000000]:8443", AF_INET6, false, false},
      {"fe80::1%lo", "fe80::1%lo", "[fe80::1%lo]:8443", AF_INET6, false, false},
      {"", nullptr, nullptr, 0, false, false},
      {"1.2.3", nullptr, nullptr, 0, false, false},
      {"01.2.3.4", nullptr, nullptr, 0, false, false},
      {"1.2.3.256", nullptr, nullptr, 0, false, false},
      {"1.2.3.4%1", nullptr, nullptr, 0, false, false},
      {" 1.2.3.4", nullptr, nullptr, 0, false, false},
      {"[::1]", nullptr, nullptr, 0, false, false},
      {"::1:", nullptr, nullptr, 0, false, false},
      {"1::2::3", nullptr, nullptr, 0, false, false},
      {"localhost", nullptr, nullptr, 0, false, false},
  };
  for (const Case& c : cases) {
    auto ip = ParseIpAddress(c.in);
    auto ep = Endpoint::FromText(c.in, 8443);
    if (!c.ip) {
      EXPECT_FALSE(ip) << c.in;
      EXPECT_FALSE(ep) << c.in;
      EXPECT_FALSE(ParseIp(c.in)) << c.in;
      continue;
    }
    ASSERT_TRUE(ip && ep) << c.in;
    EXPECT_EQ(ip->family, c.family) << c.in;
    EXPECT_EQ(IpText(*ip), c.ip) << c.in;
    EXPECT_EQ(ParseIpAddress(IpText(*ip)), ip) << c.in;  // the printed text reads back the same
    EXPECT_EQ(IsLoopback(*ip), c.loopback) << c.in;
    EXPECT_EQ(IsV4Mapped(*ip), c.mapped) << c.in;
    EXPECT_EQ(EndpointText(*ep), c.text) << c.in;

    // The socket address the system calls see, and back.
    EXPECT_EQ(ep->data()->sa_family, c.family) << c.in;
    EXPECT_EQ(ep->size(), c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << c.in;
    sockaddr_storage ss{};
    std::memcpy(&ss, ep->data(), ep->size());
    if (c.family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(ss);
      EXPECT_EQ(ntohs(in.sin_port), 8443) << c.in;
      EXPECT_EQ(std::memcmp(&in.sin_addr, ip->bytes.data(), 4), 0) << c.in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
      EXPECT_EQ(ntohs(in6.sin6_port), 8443) << c.in;
      EXPECT_EQ(std::memcmp(&in6.sin6_addr, ip->bytes.data(), 16), 0) << c.in;
      EXPECT_EQ(in6.sin6_scope_id, ip->scopeId) << c.in;
    }
    auto back = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), ep->size());
    ASSERT_TRUE(back) << c.in;
    EXPECT_EQ(*back, *ep) << c.in;
    EXPECT_EQ(EndpointText(*back), c.text) << c.in;
    EXPECT_FALSE(Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), ep->size() - 1)) << c.in;
  }
  EXPECT_EQ(ParseIpAddress("fe80::1%lo")->scopeId, ::if_nametoindex("lo"));
  EXPECT_EQ(ParseIpAddress("2001:db8::1%7")->scopeId, 7u);
}

TEST(Endpoint, MappedAddressesUnmapAndOtherFamiliesAreRefused) {
  EXPECT_EQ(IpText(Unmapped(*ParseIpAddress("::ffff:192.0.2.1"))), "192.0.2.1");
  EXPECT_TRUE(Unmapped(*ParseIpAddress("::ffff:192.0.2.1")).isV4());
  EXPECT_EQ(IpText(Unmapped(*ParseIpAddress("::192.0.2.1"))), "::192.0.2.1");  // compatible, not mapped
  EXPECT_EQ(IpText(Unmapped(*ParseIpAddress("192.0.2.1"))), "192.0.2.1");
  // Same address with another zone, or another port: another endpoint.
  EXPECT_NE(*Endpoint::FromText("fe80::1%1", 80), *Endpoint::FromText("fe80::1%2", 80));
  EXPECT_NE(*Endpoint::FromText("::1", 80), *Endpoint::FromText("::1", 81));
  EXPECT_NE(*Endpoint::FromText("0.0.0.0", 80), *Endpoint::FromText("::", 80));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&un), sizeof un));
}

// An IPv4 client of a dual-stack listener is an IPv4-mapped IPv6 address on
// the accepted socket, and prints so.
TEST(Endpoint, PeerAndLocalOfADualStackSocket) {
  auto l = ListenTcp(":0");
  ASSERT_TRUE(l) << l.error().text;
  auto port = LocalEndpoint(*l).value().port();
  int c = testing::ConnectLoopback(port);
  ASSERT_GE(c, 0);
  int s = ::accept(*l, nullptr, nullptr);
  ASSERT_GE(s, 0);
  auto peer = PeerEndpoint(s), local = LocalEndpoint(s), client = LocalEndpoint(c);
  ASSERT_TRUE(peer && local && client);
  EXPECT_EQ(EndpointText(*local), "[::ffff:127.0.0.1]:" + std::to_string(port));
  EXPECT_EQ(EndpointText(*peer), "[::ffff:127.0.0.1]:" + std::to_string(client->port()));
  EXPECT_EQ(EndpointText(*client), "127.0.0.1:" + std::to_string(client->port()));
  ::close(c);
  ::close(s);
  ::close(*l);
  EXPECT_FALSE(PeerEndpoint(s));
}

TEST(ResolveAddress, EmptyHostIsEveryAddressAndNamesResolve) {
  auto any = ResolveAddress(":8080", "listen");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->front(), Endpoint(AnyV6(), 8080));
  auto local = ResolveAddress("localhost:80", "dial");
  ASSERT_TRUE(local);
  EXPECT_TRUE(IsLoopback(local->front().address()));
  EXPECT_EQ(ResolveAddress("[[::1]]:80", "listen").error().text,
            "listen tcp: address [[::1]]:80: missing port in address");
}

TEST(ListenTcp, TakenPortNamesAddressAndSystemError) {
  auto [fd, port] = testing::ListenLoopback();
  std::string text = "127.0.0.1:" + std::to_string(port);
  auto r = ListenTcp(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "listen tcp " + text + ": bind: address already in use");
  ::close(fd);
  auto again = ListenTcp(text);
  ASSERT_TRUE(again) << again.error().text;
  ::close(*again);
}

TEST(ListenTcp, EmptyHostListensDualStack) {
  auto r = ListenTcp(":0");
  ASSERT_TRUE(r) << r.error().text;
  sockaddr_in6 a{};
  socklen_t len = sizeof a;
  ::getsockname(*r, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(a.sin6_family, AF_INET6);
  int fd4 = testing::ConnectLoopback(ntohs(a.sin6_port));  // IPv4 reaches it too
  EXPECT_GE(fd4, 0);
  ::close(fd4);
  ::close(*r);
}

}  // namespace
}  // namespace ferrowire::net
