// The PROXY protocol header a tunnel sends to its backend first, so that
// the backend learns the client's address and the address it connected to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/conn.h"
#include "net/endpoint.h"

namespace ferrowire::net {

enum class ProxyVersion { None, V1, V2 };

// "v1" / "v2" in any letter case; anything else (checked when the
// configuration was read) is None.
ProxyVersion ProxyVersionOf(std::string_view text);

// The addresses of an accepted client: its own and the local address it
// reached. Null when the socket no longer knows them (the client is gone).
struct ClientAddresses {
  std::optional<Endpoint> client;
  std::optional<Endpoint> local;
};
ClientAddresses AddressesOf(int fd);

// The header: version 1 "PROXY TCP4 <src> <dst> <sport> <dport>\r\n" (TCP6
// for IPv6), version 2 the binary form with the PROXY command. IPv4 clients
// of a dual-stack listener are given as TCP4. Without both addresses:
// "PROXY UNKNOWN\r\n", or the binary LOCAL command.
std::string ProxyHeader(ProxyVersion v, const ClientAddresses& a);

// Writes the header on a backend socket that has just connected, before
// anything else (a TLS handshake included). The socket's send buffer is
// empty then, so the whole header goes in one send; anything less is an
// error.
Status SendProxyHeader(Conn& backend, std::string_view header);

}  // namespace ferrowire::net
