// The "cert" verify mode: a peer is accepted only when a certificate tied to
// its proven key is, byte for byte, one of the certificates written in the
// side's "ca_pem" texts.
#pragma once

#include <openssl/x509.h>

#include <span>
#include <string_view>

#include "base/result.h"
#include "config/model.h"

namespace ferrowire::tls {

inline constexpr std::string_view kClientPinError = "Failed to verify client certificate";
inline constexpr std::string_view kServerPinError = "Failed to verify server certificate";

// True when `der` equals the decoded bytes of any PEM block (any type label,
// headers ignored) of any item's text. Bundles pin every block; text around
// blocks and blocks that do not parse are skipped.
bool IsPinned(std::string_view der, const config::List<config::CertItem>& caPem);

// The check of one handshake. `leaf` is the peer's own certificate (null when
// it sent none). `verifiedChain` is the chain the TLS layer's own
// verification built and accepted, or null when it verified nothing (the
// client-auth modes "request" and "any", or any verification error). The
// peer passes when its leaf is pinned, or when a certificate of the verified
// chain other than a self-signed trust anchor at its top is pinned (an
// intermediate). Ones the peer merely sent along prove nothing, since anyone
// can send a public certificate next to a self-made one; and a pinned root
// would let in everything it issued. Fails with `errorText` otherwise.
Status CheckPinned(X509* leaf, STACK_OF(X509)* verifiedChain,
                   const config::List<config::CertItem>& caPem, std::string_view errorText);

// The two sides: the listen "ca_pem" for clients, the connect one for servers.
Status CheckClientPinned(X509* leaf, STACK_OF(X509)* verifiedChain, const config::Tunnel& tunnel);
Status CheckServerPinned(X509* leaf, STACK_OF(X509)* verifiedChain, const config::Tunnel& tunnel);

}  // namespace ferrowire::tls
