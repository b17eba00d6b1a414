/*
 * Turns address text into socket endpoints and back. ResolveAddress drives the parsing: it splits
 * host from port, reads the port, then takes the host as a wildcard, an IP literal or a name to
 * look up, in that order. Failures come back as error results whose text grows a prefix at each
 * stage. The remaining functions read a socket's endpoints and format endpoints and errno values
 * for messages.
 */
#include "net/address.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace ferrowire::net {

namespace {

Failed<Error> addrError(std::string_view addr, std::string_view why) {
  return Fail("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

// A colon in the host marks it as IPv6 and brings the brackets that SplitHostPort needs to find
// the port again: "::1" with 80 gives "[::1]:80".
std::string AddressText(std::string_view host, int64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

// Splits at the last colon. For "[::1]:80" that is i = 5 and the bracket closes at 4, so the host
// is "::1" and the port "80". The port is not checked here and may be empty, as in "host:".
Result<HostPort> SplitHostPort(std::string_view text) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return addrError(text, kMissingPort);
  size_t j = 0, k = 0;
  std::string_view host;
  if (text.front() == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return addrError(text, "missing ']' in address");
    if (end + 1 == text.size()) return addrError(text, kMissingPort);
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon there but not the
    // last one, so it has too many; "[::1]80" has none there, so the port is missing.
    if (end + 1 != i) {
      return addrError(text, text[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = text.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrError(text, kTooManyColons);
  }
  // j and k step past the brackets already matched, so that any other bracket, in host or port, is
  // an error.
  if (text.substr(j).find('[') != std::string_view::npos) {
    return addrError(text, "unexpected '[' in address");
  }
  if (text.substr(k).find(']') != std::string_view::npos) {
    return addrError(text, "unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(text.substr(i + 1))};
}

// Accepts a number with an optional sign or a TCP service name. Empty text gives 0, "+80" gives
// 80, and "-1" is a number out of range, not a name.
Result<uint16_t> ParsePort(std::string_view port) {
  if (port.empty()) return 0;
  std::string_view digits = port;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty() &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric) {
    std::string name(port);
    servent entry{};
    servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
      return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
    }
    return Fail("lookup tcp/" + name + ": unknown port");
  }
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    // Stopping here keeps a long digit string from overflowing; "70000" leaves the loop at 70000
    // and fails the range check below.
    if (value > 0xFFFF) break;  // anything past the range is out of it
  }
  if (negative) value = -value;
  if (value < 0 || value > 0xFFFF) return addrError(port, "invalid port");
  return static_cast<uint16_t>(value);
}

Result<IpAddress> ParseIp(std::string_view host) {
  auto ip = ParseIpAddress(host);
  if (!ip) return Fail("not an IP address: " + std::string(host));
  return *ip;
}

// On success the list has at least one endpoint, so callers may take the first without checking.
Result<std::vector<Endpoint>> ResolveAddress(std::string_view text, std::string_view op) {
  std::string prefix = std::string(op) + " tcp: ";
  auto split = SplitHostPort(text);
  if (!split) return Fail(prefix + split.error().text);
  auto port = ParsePort(split->port);
  if (!port) return Fail(prefix + port.error().text);
  std::vector<Endpoint> out;
  if (split->host.empty()) {
    out.emplace_back(AnyV6(), *port);
    return out;
  }
  if (auto ip = ParseIp(split->host)) {
    out.emplace_back(*ip, *port);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Restricting the socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(split->host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA || rc == 0) ? "no such host"
                      : rc == EAI_SYSTEM                              ? ErrnoText(errno)
                                                                      : gai_strerror(rc);
    return Fail(prefix + "lookup " + split->host + ": " + why);
  }
  std::vector<Endpoint> v6;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    auto ep = Endpoint::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    if (!ep) continue;
    // The lookup was given no service, so the port is filled in here, before the comparison that
    // drops duplicates.
    ep->setPort(*port);
    auto& family = ep->family() == AF_INET ? out : v6;
    if (std::find(family.begin(), family.end(), *ep) == family.end()) family.push_back(*ep);
  }
  freeaddrinfo(list);
  // IPv4 endpoints come first, then IPv6, each family in the order the resolver gave.
  out.insert(out.end(), v6.begin(), v6.end());
  if (out.empty()) return Fail(prefix + "lookup " + split->host + ": no such host");
  return out;
}

namespace {

// getpeername and getsockname share a signature, so one body serves both; a failing call, such as
// asking for the peer of an unconnected socket, gives nullopt.
template <class Get>
std::optional<Endpoint> endpointOf(int fd, Get get) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (get(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
  return Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&a), len);
}

}  // namespace

std::optional<Endpoint> PeerEndpoint(int fd) { return endpointOf(fd, ::getpeername); }

std::optional<Endpoint> LocalEndpoint(int fd) { return endpointOf(fd, ::getsockname); }

std::string EndpointText(const Endpoint& ep) {
  return AddressText(ep.addressText(), ep.port());
}

// Lowers the first letter so the text reads on after a prefix: "Connection refused" becomes
// "connection refused". A second letter that is not lower case leaves the text alone, which
// preserves acronyms.
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace ferrowire::net
