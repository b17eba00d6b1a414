// Serving one accepted client: dial the backend, then relay.
#pragma once

#include <memory>

#include "config/model.h"
#include "net/conn.h"
#include "tunnel/conn_track.h"
#include "tunnel/tunnel_settings.h"
#include "net/worker.h"

namespace ferrowire::tunnel {

// Whether a client that is not relayed yet has gone: it reset, or it ended
// its sending with nothing left to read (neither in the socket nor in its
// layer), or while it still owed its handshake (which can then never
// finish).
bool ClientHasLeft(net::Conn& c);

// Dials the tunnel's backend on worker `w` (TLS when the connect side asks
// for it) within the tunnel's "timeout", all as worked out in `s`; on failure warns "Failed to dial
// to backend server: %s." and closes the client, otherwise hands both to
// pipeAndClose. On a TLS listener that asks for client certificates
// (tls::HandshakeBeforeDial) the client's handshake, with its certificate
// checks, finishes first: a client that fails it, leaves or lets its
// handshake deadline pass is closed without a message and never causes a
// backend connection. Elsewhere the dial starts at once and a TLS client's
// handshake runs in the relay. A client that leaves while the dial runs
// (ClientHasLeft), or whose handshake deadline passes meanwhile, ends the
// dial at once, backend handshake included, without a message. With connect
// "proxy-protocol" the PROXY header goes to the backend first. `limit`,
// when given, is the tunnel's connection limit of which the caller took a
// slot for this client; the slot is given back when the connection ends.
// Returns at once; the work runs on the worker's loop.
void handleConn(net::Worker& w, net::Conn client, std::shared_ptr<const TunnelSettings> s,
                std::shared_ptr<net::ConnLimit> limit = nullptr);

}  // namespace ferrowire::tunnel
