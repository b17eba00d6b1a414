// What every client of a tunnel reads from its record, worked out once when
// the tunnel starts instead of at each connection and dial. A reload that
// reads the tunnel's files again makes the parts that depend on them anew
// and keeps the rest.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "config/model.h"
#include "console/messages.h"
#include "net/dial.h"
#include "net/proxy_header.h"
#include "net/worker.h"
#include "tls/custom.h"
#include "tls/tls_client.h"

namespace ferrowire::tunnel {

struct TunnelSettings {
  std::shared_ptr<const config::Tunnel> tunnel;
  std::shared_ptr<const net::DialTarget> backend;  // the connect address
  net::DialLimit dialLimit;                         // the connect "timeout"
  net::ProxyVersion proxy = net::ProxyVersion::None;
  // The listen side asks for client certificates: a TLS client's handshake
  // finishes before its backend is dialled.
  bool handshakeFirst = false;
  // The listen "custom" text: used, and its error reported, only by a TLS
  // listen side (tls::MakeTlsListener).
  Result<tls::TlsSettings> listenCustom;
  // A TLS connect side, else null.
  std::shared_ptr<const tls::BackendTls> backendTls;
};

// The settings of record `t` for a tunnel running on `workers`. The Fatal
// report "Tunnel %s connect settings is invalid." (exit code 2) when the
// connect side is TLS and its "custom" text is invalid.
Result<std::shared_ptr<const TunnelSettings>, console::Failure> PrepareTunnel(
    std::shared_ptr<const config::Tunnel> t, const std::vector<net::Worker*>& workers);

// The settings of `reloaded`, the record of `s` with its files read again:
// a new backend TLS material for every worker, the parsed texts of `s`.
std::shared_ptr<const TunnelSettings> WithReloadedFiles(const TunnelSettings& s,
                                                        std::shared_ptr<const config::Tunnel> reloaded,
                                                        const std::vector<net::Worker*>& workers);

}  // namespace ferrowire::tunnel
