// IP addresses and socket endpoints as values: what a socket address holds,
// parsed from and printed to text the way the system's inet_pton and
// inet_ntop do, with the zone of an IPv6 address after a '%'.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ferrowire::net {

// An IPv4 or IPv6 address. IPv6 addresses carry a scope id (the interface
// of a link-local address; 0 for none), which takes part in comparisons.
struct IpAddress {
  int family = AF_INET;            // AF_INET or AF_INET6
  std::array<uint8_t, 16> bytes{};  // network order; IPv4 in the first 4
  uint32_t scopeId = 0;             // IPv6 only

  bool operator==(const IpAddress&) const = default;

  bool isV4() const { return family == AF_INET; }
  bool isV6() const { return family == AF_INET6; }
  // The address bytes: 4 for IPv4, 16 for IPv6.
  std::span<const uint8_t> raw() const { return {bytes.data(), isV4() ? 4u : 16u}; }
};

// 0.0.0.0 and ::.
IpAddress AnyV4();
IpAddress AnyV6();

// 127.0.0.0/8 and ::1.
bool IsLoopback(const IpAddress& a);

// ::ffff:a.b.c.d
bool IsV4Mapped(const IpAddress& a);

// The IPv4 address of an IPv4-mapped IPv6 one; any other address as it is.
IpAddress Unmapped(const IpAddress& a);

// An IP literal: IPv6 first (without brackets; "%zone" taken as an
// interface name for link-local addresses, else as a number), then dotted
// IPv4. The text ends at its first NUL. None for anything else.
std::optional<IpAddress> ParseIpAddress(std::string_view text);

// inet_ntop's form ("::ffff:1.2.3.4", "2001:db8::1"), followed for IPv6
// with a scope id by "%" and the interface name of a link-local address, or
// the number otherwise.
std::string IpText(const IpAddress& a);

// An IP address and a TCP port, stored as the socket address the system
// calls take.
class Endpoint {
 public:
  // 0.0.0.0 port 0.
  Endpoint() : Endpoint(AnyV4(), 0) {}
  Endpoint(const IpAddress& ip, uint16_t port);

  // An AF_INET or AF_INET6 socket address of `len` bytes; none for other
  // families or when `len` is short of the family's size.
  static std::optional<Endpoint> FromSockaddr(const sockaddr* sa, socklen_t len);
  // An IP literal (see ParseIpAddress) and a port.
  static std::optional<Endpoint> FromText(std::string_view ip, uint16_t port);

  int family() const { return ss_.ss_family; }
  IpAddress address() const;
  std::string addressText() const { return IpText(address()); }
  uint16_t port() const;
  void setPort(uint16_t port);

  // For bind() and connect().
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t size() const;

  // Same address (scope id included) and port.
  bool operator==(const Endpoint& o) const { return address() == o.address() && port() == o.port(); }

 private:
  sockaddr_storage ss_{};
};

}  // namespace ferrowire::net
