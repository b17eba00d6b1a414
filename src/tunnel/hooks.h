// Where TLS joins the tunnel engine: a listener side that wraps every
// accepted socket, and a dial that ends in a TLS handshake. Both are set
// once, before runDaemon starts; tunnels without TLS never use them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "config/model.h"
#include "tunnel/conn.h"
#include "tunnel/dial.h"

namespace ferrowire::tunnel {

// Turns an accepted socket into the client connection of the relay (for
// TLS: the socket under a server-side layer whose handshake runs on the
// relay's first read or write). Called from every worker thread at once.
using WrapAccepted = std::function<Conn(asio::ip::tcp::socket)>;

struct TlsHooks {
  // Builds the listen side of a tunnel whose listen "certs" list is not
  // empty; an error counts the tunnel as failed to start.
  std::function<Result<WrapAccepted>(const config::Tunnel& t, bool mono)> listener;
  // Dials the backend with TLS when the connect side's "tls" is true; the
  // limit covers connecting and the handshake. Same contract as DialPlain;
  // `preface` goes to the backend before the handshake.
  std::function<DialAbort(Worker& w, const std::string& addrText, DialLimit limit,
                           std::shared_ptr<const config::Tunnel> t, bool mono, std::string preface,
                           DialDone done)>
      dial;
};

TlsHooks& tlsHooks();

}  // namespace ferrowire::tunnel
