// Address texts of tunnels: "host:port", with the host in square brackets
// when it holds a colon, and their resolution into socket endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/endpoint.h"

namespace ferrowire::net {

// "host:port", or "[host]:port" when `host` contains a colon; the port in
// decimal with its sign.
std::string AddressText(std::string_view host, int64_t port);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Fails with texts such as
// "address [[::1]]:80: missing port in address".
Result<HostPort> SplitHostPort(std::string_view text);

// The port number of a port text: decimal with an optional sign, or a
// service name; an empty text is port 0. Fails outside 0..65535 with
// "address -1: invalid port".
Result<uint16_t> ParsePort(std::string_view port);

// The IP address of a literal (v6 without brackets, with an optional zone).
// Fails when the text is not an IP literal.
Result<IpAddress> ParseIp(std::string_view host);

// Endpoints of an address text, resolved synchronously (host names through
// the system resolver, IPv4 first). An empty host gives the unspecified
// IPv6 address, meant to be opened dual-stack. `op` ("listen" or "dial")
// prefixes the error text: "listen tcp: lookup nohost: no such host".
Result<std::vector<Endpoint>> ResolveAddress(std::string_view text, std::string_view op);

// The addresses a connected socket has at its other end and at its own;
// none when the socket no longer knows (the peer is gone).
std::optional<Endpoint> PeerEndpoint(int fd);
std::optional<Endpoint> LocalEndpoint(int fd);

// "ip:port" or "[ip]:port" of an endpoint.
std::string EndpointText(const Endpoint& ep);

// The system's error text in lower case first letter ("connection refused").
std::string ErrnoText(int err);

}  // namespace ferrowire::net
