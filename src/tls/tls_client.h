// The connect side of a TLS tunnel: for every client connection the backend
// is dialled with TLS. The backend's TLS material (client pairs, "ca"
// authorities, custom settings) is built from the tunnel record once per
// worker and record; while a part of it does not load, it is built anew for
// every connection, so its warnings repeat per connection.
#pragma once

#include <memory>
#include <string>

#include "config/keypair.h"
#include "config/model.h"
#include "net/dial.h"
#include "net/worker.h"
#include "tls/custom.h"
#include "tls/tls_settings.h"

namespace ferrowire::tls {

// A tunnel's backend TLS material, built from its connect record: the client
// pairs, the store of its "ca" authorities (null when there is none to use)
// and its custom settings. Read-only once built, but for `session`.
struct ClientSetup {
  std::vector<config::KeyPair> pairs;
  X509StorePtr store;
  TlsSettings settings;
  // The newest session a backend gave a dial of this setup, which the next
  // dial offers to resume: a resumed handshake skips the certificate, its
  // checks and the key exchange's signature. The certificate was checked
  // against this same setup when the session began, and a reloaded record
  // gets a setup of its own. Only this thread's dials touch it (setups are
  // kept per thread). Never kept with "SessionTicketsDisabled: true".
  mutable SslSessionPtr session;
};

// The setup for a dial of tunnel `t` on this thread. Parsing keys and
// authorities is most of a dial's work (a system bundle of authorities takes
// tens of milliseconds), so each thread keeps the setup of every tunnel it
// dials for as long as that tunnel record lives: a record shared without an
// owner (the loaded configuration's, which lives as long as the process) by
// its address, a reloaded one while its owner lives. A part that does not
// load is warned about ("Failed to load client certificate and private key:
// %s - %d.", "Falied to load CA certificate file: %s.", "Tunnel %s connect
// settings is invalid."), and such a setup is not kept: every dial builds it
// anew and warns again.
std::shared_ptr<const ClientSetup> ClientSetupFor(const std::shared_ptr<const config::Tunnel>& t, bool mono);

// Dials `addrText` over TCP and performs the client handshake, both within
// `limit`; calls `done` on the worker's loop with the TLS connection or the
// error. When the handshake fails, the TCP connection is closed. Error texts:
// the plain dial's, "x509: certificate signed by unknown authority (...)",
// "x509: certificate is not valid for <name>", "remote error: tls: ...",
// "Failed to verify server certificate" (pinning), "tls: handshake timed
// out". `preface` (a PROXY header, or empty) is written on the TCP
// connection before the handshake. The returned function gives the dial
// up, handshake included.
net::DialAbort DialTls(net::Worker& w, const std::string& addrText, net::DialLimit limit,
                  std::shared_ptr<const config::Tunnel> t, bool mono, std::string preface, net::DialDone done);

// Whether `name` is an IP address literal (sent without SNI, checked
// against the certificate's IP addresses).
bool IsIpLiteral(const std::string& name);

}  // namespace ferrowire::tls
