/*
 * Turns a tunnel's record into the shared, read-only settings its clients use. A reload copies
 * them and replaces only the record and the backend TLS material.
 */
#include "tunnel/tunnel_settings.h"

#include "net/address.h"
#include "tls/tls_server.h"

namespace ferrowire::tunnel {

Result<std::shared_ptr<const TunnelSettings>, console::Failure> PrepareTunnel(
    std::shared_ptr<const config::Tunnel> t, const std::vector<net::Worker*>& workers) {
  auto s = std::make_shared<TunnelSettings>();
  const config::TCPConnect& c = t->Connect;
  if (c.ConnectTLS) {
    auto custom = tls::ParseCustom(c.Custom);
    // Protocol names are checked only once the text has parsed; either error ends in the same
    // Fatal.
    Status err = custom ? tls::CheckProtocolNames(*custom) : Status(custom.error());
    if (err) {
      return Fail(console::Fatal{console::kExitConfig, "Tunnel %s connect settings is invalid.", {t->Name()}, *err});
    }
    s->backendTls = tls::MakeBackendTls(t, std::move(*custom), workers);
  }
  s->backend = std::make_shared<const net::DialTarget>(net::ParseDialTarget(net::AddressText(c.Addr, c.Port)));
  s->dialLimit = net::DialLimitOf(c.Timeout);
  s->proxy = net::ProxyVersionOf(c.ProxyProtocol);
  s->handshakeFirst = tls::HandshakeBeforeDial(t->Listen);
  // A parse error is stored here, not returned, so it does not fail this call.
  s->listenCustom = tls::ParseCustom(t->Listen.Custom);
  // Moved last: `c` and the lines above still read the record through `t`.
  s->tunnel = std::move(t);
  return s;
}

std::shared_ptr<const TunnelSettings> WithReloadedFiles(const TunnelSettings& s,
                                                        std::shared_ptr<const config::Tunnel> reloaded,
                                                        const std::vector<net::Worker*>& workers) {
  auto next = std::make_shared<TunnelSettings>(s);
  // A plain connect side stays null; otherwise the settings already parsed are reused.
  if (s.backendTls) next->backendTls = tls::MakeBackendTls(reloaded, s.backendTls->settings, workers);
  next->tunnel = std::move(reloaded);
  return next;
}

}  // namespace ferrowire::tunnel
