// The connect side of a TLS tunnel: for every client connection the backend
// is dialled with TLS. What the connect record's texts say (custom settings,
// server name) is worked out once per tunnel record; the backend's TLS
// material (client pairs, "ca" authorities) and the context every dial
// starts from are built once per worker and record, at the worker's first
// dial. While a part of that material does not load, it is built anew for
// every connection, so its warnings repeat per connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/keypair.h"
#include "config/model.h"
#include "net/dial.h"
#include "net/worker.h"
#include "tls/custom.h"
#include "tls/tls_settings.h"

namespace ferrowire::tls {

// A tunnel's backend TLS material on one worker, built from its connect
// record: the client pairs, the store of its "ca" authorities (null when
// there is none to use) and the context every dial of the worker starts
// from, with the custom settings, the server checks and the certificate
// callbacks made on it. Read-only once built, but for `session`.
struct ClientSetup {
  std::vector<config::KeyPair> pairs;
  X509StorePtr store;
  SslCtxPtr ctx;
  // What every dial fails with when OpenSSL refused a setting (or `ctx`
  // could not be made).
  Status refused;
  // The newest session a backend gave a dial of this setup, which the next
  // dial offers to resume: a resumed handshake skips the certificate, its
  // checks and the key exchange's signature. The certificate was checked
  // against this same setup when the session began, and a reloaded record
  // gets a setup of its own. Only this worker's dials touch it. Never kept
  // with "SessionTicketsDisabled: true".
  mutable SslSessionPtr session;
};

// A TLS connect side, worked out once per tunnel record.
struct BackendTls {
  std::shared_ptr<const config::Tunnel> tunnel;  // its texts and files
  TlsSettings settings;                          // its "custom" text, parsed
  std::string serverName;  // sent as SNI unless an IP address; checked unless skipped
  bool sendSni = false;
  bool ipName = false;
  bool skip = false;  // "server-verify": "skip"
  bool pin = false;   // "server-verify": "cert"
  Status nameRefused;  // what every dial fails with: no or no valid server name
  // One setup per worker, built at the worker's first dial; the slot of a
  // worker is touched by that worker only.
  struct Kept {
    const net::Worker* worker;
    mutable std::shared_ptr<const ClientSetup> setup;
  };
  std::vector<Kept> kept;
};

// The connect side of record `t` with its parsed "custom" text, keeping a
// setup for each of `workers`.
std::shared_ptr<const BackendTls> MakeBackendTls(std::shared_ptr<const config::Tunnel> t, TlsSettings settings,
                                                 const std::vector<net::Worker*>& workers);

// The setup for a dial of `b` on worker `w`. Parsing keys and authorities
// and making a context is most of a dial's work (a system bundle of
// authorities takes tens of milliseconds), so the worker keeps the setup
// in `b` as long as `b` lives. A part that does not load is warned about
// ("Failed to load client certificate and private key: %s - %d.", "Falied
// to load CA certificate file: %s."), and such a setup is not kept: every
// dial builds it anew and warns again. Nor is one kept for a worker `b`
// was not made for.
std::shared_ptr<const ClientSetup> ClientSetupFor(const BackendTls& b, const net::Worker& w);

// Dials `target` over TCP and performs the client handshake, both within
// `limit`; calls `done` on the worker's loop with the TLS connection or the
// error. When the handshake fails, the TCP connection is closed. Error texts:
// the plain dial's, "x509: certificate signed by unknown authority (...)",
// "x509: certificate is not valid for <name>", "remote error: tls: ...",
// "Failed to verify server certificate" (pinning), "tls: handshake timed
// out". `preface` (a PROXY header, or empty) is written on the TCP
// connection before the handshake. The returned function gives the dial
// up, handshake included.
net::DialAbort DialTls(net::Worker& w, std::shared_ptr<const net::DialTarget> target, net::DialLimit limit,
                       std::shared_ptr<const BackendTls> b, std::string preface, net::DialDone done);

// Whether `name` is an IP address literal (sent without SNI, checked
// against the certificate's IP addresses).
bool IsIpLiteral(const std::string& name);

}  // namespace ferrowire::tls
