/*
 * Compares the DER encodings of a peer's certificates with the PEM blocks of one tunnel side.
 * CheckClientPinned and CheckServerPinned choose the side's list and error text; CheckPinned then
 * tries the leaf and the verified chain in turn, through derOf and IsPinned.
 */
#include "tls/pinning.h"

#include <openssl/crypto.h>

#include <string>

#include "config/pem.h"

namespace ferrowire::tls {
namespace {

std::string derOf(X509* cert) {
  unsigned char* buf = nullptr;
  // With a null buf, i2d_X509 allocates the output, which must go back through OPENSSL_free. A
  // failed encoding yields an empty string, which IsPinned refuses.
  int len = i2d_X509(cert, &buf);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return der;
}

// The top of a verified chain that signed itself is a trust anchor: every
// certificate it issued leads to it, so pinning it would pin them all.
bool isSelfSignedAnchor(X509* cert) { return X509_self_signed(cert, 0) == 1; }

}  // namespace

bool IsPinned(std::string_view der, const config::List<config::CertItem>& caPem) {
  if (der.empty() || !caPem) return false;
  for (const auto& item : *caPem) {
    std::string_view rest = item.CertPem;
    while (auto block = config::DecodePem(rest, &rest)) {
      if (block->bytes == der) return true;
    }
  }
  return false;
}

Status CheckPinned(X509* leaf, STACK_OF(X509)* verifiedChain,
                   const config::List<config::CertItem>& caPem, std::string_view errorText) {
  if (leaf != nullptr && IsPinned(derOf(leaf), caPem)) return std::nullopt;
  if (verifiedChain != nullptr) {
    int n = sk_X509_num(verifiedChain);
    for (int i = 0; i < n; ++i) {
      X509* cert = sk_X509_value(verifiedChain, i);
      // Only the last entry can be left out: in leaf, intermediate, root, index 2 is skipped if
      // self-signed, but a top that is not self-signed is still compared.
      if (i + 1 == n && isSelfSignedAnchor(cert)) break;
      if (IsPinned(derOf(cert), caPem)) return std::nullopt;
    }
  }
  return Error{std::string(errorText)};
}

Status CheckClientPinned(X509* leaf, STACK_OF(X509)* verifiedChain, const config::Tunnel& tunnel) {
  return CheckPinned(leaf, verifiedChain, tunnel.Listen.CADatas, kClientPinError);
}

Status CheckServerPinned(X509* leaf, STACK_OF(X509)* verifiedChain, const config::Tunnel& tunnel) {
  return CheckPinned(leaf, verifiedChain, tunnel.Connect.CADatas, kServerPinError);
}

}  // namespace ferrowire::tls
