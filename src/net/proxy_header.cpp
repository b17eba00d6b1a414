#include "net/proxy_header.h"

#include "base/strings.h"
#include "net/address.h"

namespace ferrowire::net {

namespace {

// Version 2: signature, then version 2 with the PROXY (1) or LOCAL (0)
// command, family and protocol, and the length of the addresses.
constexpr std::string_view kSignature{"\r\n\r\n\0\r\nQUIT\n", 12};

void putPort(std::string& out, uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

void putBytes(std::string& out, const IpAddress& a) {
  auto b = a.raw();
  out.append(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

ProxyVersion ProxyVersionOf(std::string_view text) {
  if (EqualFoldAscii(text, "v1")) return ProxyVersion::V1;
  if (EqualFoldAscii(text, "v2")) return ProxyVersion::V2;
  return ProxyVersion::None;
}

ClientAddresses AddressesOf(int fd) {
  return ClientAddresses{PeerEndpoint(fd), LocalEndpoint(fd)};
}

std::string ProxyHeader(ProxyVersion v, const ClientAddresses& a) {
  if (v == ProxyVersion::None) return {};
  bool known = a.client && a.local;
  IpAddress src, dst;
  if (known) {
    // IPv4 clients of a dual-stack listener come as IPv4-mapped IPv6.
    src = Unmapped(a.client->address());
    dst = Unmapped(a.local->address());
    // Mixed families cannot be told in one header.
    known = src.family == dst.family;
    // The header carries no interface: receivers refuse "fe80::1%eth0".
    src.scopeId = dst.scopeId = 0;
  }
  if (v == ProxyVersion::V1) {
    if (!known) return "PROXY UNKNOWN\r\n";
    return std::string("PROXY ") + (src.isV4() ? "TCP4 " : "TCP6 ") + IpText(src) + " " + IpText(dst) +
           " " + std::to_string(a.client->port()) + " " + std::to_string(a.local->port()) + "\r\n";
  }
  std::string out(kSignature);
  if (!known) {
    out += '\x20';  // version 2, LOCAL
    out += '\x00';  // unspecified family and protocol
    putPort(out, 0);
    return out;
  }
  out += '\x21';  // version 2, PROXY
  if (src.isV4()) {
    out += '\x11';  // AF_INET, STREAM
    putPort(out, 12);
  } else {
    out += '\x21';  // AF_INET6, STREAM
    putPort(out, 36);
  }
  putBytes(out, src);
  putBytes(out, dst);
  putPort(out, a.client->port());
  putPort(out, a.local->port());
  return out;
}

Status SendProxyHeader(Conn& backend, std::string_view header) {
  IoResult r = SendPlain(backend.fd(), {header.data(), header.size()});
  if (r.status == Io::Done && r.bytes == header.size()) return std::nullopt;
  int err = r.status == Io::Failed ? r.err : EAGAIN;
  return Error{"proxy header: write: " + ErrnoText(err), {err, std::generic_category()}};
}

}  // namespace ferrowire::net
