#include "net/address.h"
#include "net/accept.h"

#include <gtest/gtest.h>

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

TEST(ResolveAddress, EmptyHostIsEveryAddressAndNamesResolve) {
  auto any = ResolveAddress(":8080", "listen");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->front(), asio::ip::tcp::endpoint(asio::ip::address_v6::any(), 8080));
  auto local = ResolveAddress("localhost:80", "dial");
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->front().address().is_loopback());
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
