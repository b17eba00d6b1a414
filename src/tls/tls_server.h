// The listen side of a TLS tunnel: one server context per tunnel, built
// when the tunnel starts and shared read-only by every worker.
#pragma once

#include <chrono>
#include <functional>
#include <string>


#include "base/result.h"
#include "config/model.h"
#include "console/messages.h"
#include "net/conn.h"
#include "tls/custom.h"

namespace ferrowire::tls {

// Turns an accepted socket into the client connection of the relay: the
// socket under a server-side TLS layer whose handshake runs on the relay's
// first read or write, or before the dial (HandshakeBeforeDial). Called
// from every worker thread at once.
using WrapAccepted = std::function<net::Conn(net::Socket)>;

// Client-certificate modes of "client-auth" (lower-cased, not trimmed).
enum class ClientAuth { None, Request, Any, Optional, Required };
ClientAuth ClientAuthOf(const std::string& text);

// Whether clients of TLS listen side `l` finish their handshake before
// their backend is dialled: when "client-auth" asks for a certificate (any
// mode but None), the handshake is where a client is checked, and one that
// fails or never finishes it must not cost the backend a connection. Where
// no certificate is asked for, the handshake runs in the relay, after the
// dial.
bool HandshakeBeforeDial(const config::TCPListen& l);

// One step of the handshake of `c`, a client connection that a TLS listener
// made (see TlsLayer::handshake): Done once it has finished. Failed when `c`
// has no TLS layer (its wrapping failed).
net::IoResult HandshakeStep(net::Conn& c);

// The time a client of listen side `l` has to finish its handshake:
// "handshake-timeout" seconds, 30 when it is absent or 0.
std::chrono::seconds HandshakeTimeoutOf(const config::TCPListen& l);

// The OpenSSL verify flags of a listener in client-certificate mode `mode`;
// `pin` ("client-verify": "cert") also refuses a client without a
// certificate unless the mode asks for none.
int VerifyModeOf(ClientAuth mode, bool pin);

// The host name of a ClientHello's server_name extension body (`len`
// bytes at `p`), or empty when it names none or is malformed.
std::string ServerNameOfExtension(const unsigned char* p, size_t len);

// Whether a ClientHello's supported_versions extension body (`len` bytes at
// `p`: a length byte, then 2-byte versions) offers TLS 1.3.
bool OffersTls13(const unsigned char* p, size_t len);

// Builds the tunnel's server context from its listen side: server pairs
// (a pair that does not load is warned about and left out), client
// certificate mode, client CA pool (or the system's roots), the "cert"
// pinning check, and `custom`, the parsed listen "custom" text. Returns
// what wraps each accepted socket in a server-side TLS layer; the Error
// when no server certificate loaded or the context cannot be built; the
// Fatal report (exit code 2) when the listen "custom" text is invalid.
Result<WrapAccepted, console::Failure> MakeTlsListener(const config::Tunnel& t,
                                                              const Result<TlsSettings>& custom);

}  // namespace ferrowire::tls
