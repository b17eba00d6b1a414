// Turning the TLS settings of a tunnel side into OpenSSL state: the custom
// settings record, CA pools from "ca_pem" texts, the system's roots, and the
// error texts a failed handshake is reported with.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/ssl_ptr.h"
#include "config/keypair.h"
#include "config/model.h"
#include "tls/custom.h"

namespace ferrowire::tls {

using X509StorePtr = std::unique_ptr<X509_STORE, SslDeleter<X509_STORE_free>>;

// Applies `s` to a listener's context: version limits, TLS 1.2-and-below
// suites in the given order with the server's order winning, groups,
// ALPN chosen by the server's own order, tickets. Suites OpenSSL does not
// offer are left out; when none is left, TLS 1.2 and below are switched off
// so that only TLS 1.3 can still be agreed on.
Status ApplyServerSettings(SSL_CTX* ctx, const TlsSettings& s);

// The same for a tunnel's backend context. An ALPN list with an empty or
// over-long name is an error (CheckProtocolNames).
Status ApplyClientSettings(SSL_CTX* ctx, const TlsSettings& s);

// The error of a "nextProtos" list that ALPN cannot carry: an empty name
// or one over 255 bytes. Checked when a tunnel starts, so that such a list
// ends the start instead of failing every dial.
Status CheckProtocolNames(const TlsSettings& s);

// The certificates of every CERTIFICATE block (no headers, parsing as X.509)
// of the items' texts, in order. An item that yields none is warned about
// ("Falied to load CA certificate file: %s.") and left out; `warned`, when
// given, is set when that happened.
std::vector<X509Ptr> LoadCaCerts(const std::vector<config::CertItem>& items, bool* warned = nullptr);

// A store holding `certs` as trusted roots.
X509StorePtr MakeStore(const std::vector<X509Ptr>& certs);

// The system's trusted roots, loaded once and shared (read-only) by every
// context of the process.
X509_STORE* SystemRoots();

// Installs `pair` on one connection or on a context: leaf, key, and the
// rest of the chain to send with the leaf. False on error.
bool UsePair(SSL* ssl, const config::KeyPair& pair);
bool UsePair(SSL_CTX* ctx, const config::KeyPair& pair);

// Whether the peer's signature algorithms allow signing with `key`
// (true when the peer sent none).
bool KeyFitsSigalgs(EVP_PKEY* key, const std::vector<uint16_t>& sigalgs);

// Whether one of the TLS 1.2-and-below cipher suites in `suites` (a
// ClientHello's list: 2-byte IANA codes) is enabled on `ssl` and
// authenticates with a key of `key`'s type: RSA suites for RSA keys, ECDSA
// suites for EC and EdDSA keys.
bool KeyFitsCipherSuites(SSL* ssl, EVP_PKEY* key, const unsigned char* suites, size_t len);

// The listener's ALPN choice: the first of `mine` that the client offers in
// `offered` (the wire list: a length byte, then the name, repeated). A view
// into `offered`; empty when none matches or the list is cut short before a
// match.
std::string_view SelectAlpn(const std::vector<std::string>& mine, std::span<const unsigned char> offered);

// IANA signature scheme codes of a signature_algorithms extension body.
std::vector<uint16_t> ParseSigalgs(const unsigned char* data, size_t len);

}  // namespace ferrowire::tls
