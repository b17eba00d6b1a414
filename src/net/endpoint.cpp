/*
 * Converts IP addresses between text, plain values and the socket address structures of the system
 * calls. Parsing yields an address value, which an endpoint stores as a sockaddr together with its
 * port; reading it back rebuilds the value. Ports are in host order at the interface and in
 * network order inside. Unused bytes stay zero, because address comparison covers the whole array.
 */
#include "net/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace ferrowire::net {

namespace {

// fe80::/10 and ff02::/16-style multicast: the addresses whose zone names
// an interface.
bool linkLocal(const IpAddress& a) {
  // The mask 0xc0 keeps the top two bits, so fe80 to febf match and fec0 does not. For multicast
  // only the low four bits, the scope, count: ff02 and ff12 both match.
  const auto& b = a.bytes;
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] == 0xff && (b[1] & 0x0f) == 0x02);
}

std::optional<IpAddress> parseV6(const char* text) {
  const char* zone = std::strchr(text, '%');
  // inet_pton does not accept a zone, so it gets only the part before the '%'.
  std::string head = zone ? std::string(text, zone) : std::string(text);
  IpAddress a{.family = AF_INET6};
  if (::inet_pton(AF_INET6, head.c_str(), a.bytes.data()) != 1) return std::nullopt;
  if (zone) {
    // An unknown interface name gives 0 and falls through to the numeric reading, so "fe80::1%3"
    // gets scope 3 unless an interface is itself called "3".
    if (linkLocal(a)) a.scopeId = ::if_nametoindex(zone + 1);
    // atoi's reading: leading digits, anything else 0.
    if (a.scopeId == 0) a.scopeId = static_cast<uint32_t>(static_cast<int>(std::strtol(zone + 1, nullptr, 10)));
  }
  return a;
}

}  // namespace

IpAddress AnyV4() { return IpAddress{.family = AF_INET}; }

IpAddress AnyV6() { return IpAddress{.family = AF_INET6}; }

bool IsLoopback(const IpAddress& a) {
  if (a.isV4()) return a.bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kLoopback;
}

bool IsV4Mapped(const IpAddress& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.isV6() && std::memcmp(a.bytes.data(), kPrefix, sizeof kPrefix) == 0;
}

IpAddress Unmapped(const IpAddress& a) {
  if (!IsV4Mapped(a)) return a;
  IpAddress v4 = AnyV4();
  std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
  return v4;
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  std::string s(text);
  if (auto v6 = parseV6(s.c_str())) return v6;
  IpAddress a = AnyV4();
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::string IpText(const IpAddress& a) {
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(a.family, a.bytes.data(), buf, sizeof buf) == nullptr) return {};
  std::string out = buf;
  if (a.isV6() && a.scopeId != 0) {
    char name[IF_NAMESIZE];
    out += '%';
    // The interface may no longer exist; the number is then printed in place of its name.
    if (linkLocal(a) && ::if_indextoname(a.scopeId, name) != nullptr) {
      out += name;
    } else {
      out += std::to_string(a.scopeId);
    }
  }
  return out;
}

Endpoint::Endpoint(const IpAddress& ip, uint16_t port) {
  if (ip.isV4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss_);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss_);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
    in6->sin6_scope_id = ip.scopeId;
  }
}

std::optional<Endpoint> Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  // The length must cover the family field before that field may be read.
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  size_t need = sa->sa_family == AF_INET    ? sizeof(sockaddr_in)
                : sa->sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                            : 0;
  if (need == 0 || static_cast<size_t>(len) < need) return std::nullopt;
  Endpoint ep;
  ep.ss_ = sockaddr_storage{};
  // Copies only the family's own size, so a caller may pass the length of a larger buffer.
  std::memcpy(&ep.ss_, sa, need);
  return ep;
}

std::optional<Endpoint> Endpoint::FromText(std::string_view ip, uint16_t port) {
  auto a = ParseIpAddress(ip);
  if (!a) return std::nullopt;
  return Endpoint(*a, port);
}

IpAddress Endpoint::address() const {
  IpAddress a{.family = family()};
  if (family() == AF_INET) {
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    a.scopeId = in6->sin6_scope_id;
  }
  return a;
}

uint16_t Endpoint::port() const {
  // sin_port and sin6_port sit at the same offset.
  return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
}

// Relies on the shared port offset as port() does, so it works for both families.
void Endpoint::setPort(uint16_t port) { reinterpret_cast<sockaddr_in*>(&ss_)->sin_port = htons(port); }

// The exact size for the family, not that of sockaddr_storage. Two cases suffice, since an
// endpoint can only be built as AF_INET or AF_INET6.
socklen_t Endpoint::size() const {
  return family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace ferrowire::net
