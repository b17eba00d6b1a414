// Whether a server key fits what a ClientHello offers: a 2-byte length L,
// L bytes of signature_algorithms extension body, then the cipher suite
// list. Each key type is asked about the same offer.
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "fuzz_target.h"
#include "tls/tls_settings.h"

namespace ferrowire::fuzz {
namespace {

struct Server {
  std::vector<EvpPkeyPtr> keys;
  SslCtxPtr ctx{SSL_CTX_new(TLS_server_method())};
  SslPtr ssl{SSL_new(ctx.get())};
  Server() {
    keys.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
    // The quick form takes a size for "RSA" only.
    EVP_PKEY_CTX* pss = EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr);
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen_init(pss) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(pss, 1024) == 1) {
      EVP_PKEY_generate(pss, &key);
    }
    EVP_PKEY_CTX_free(pss);
    keys.emplace_back(key);
    keys.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    keys.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    keys.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"));
    for (const EvpPkeyPtr& key : keys) FUZZ_CHECK(key != nullptr);
  }
};

}  // namespace

int FuzzKeyFit(const uint8_t* data, size_t size) {
  static Server server;
  if (size < 2) return 0;
  size_t sigLen = std::min(size - 2, (static_cast<size_t>(data[0]) << 8) | data[1]);
  std::vector<uint16_t> algs = tls::ParseSigalgs(data + 2, sigLen);
  const unsigned char* suites = data + 2 + sigLen;
  size_t suitesLen = size - 2 - sigLen;
  for (const EvpPkeyPtr& key : server.keys) {
    // A key fits a list when it fits one of its entries (or the list is
    // empty): neither order nor the other entries matter.
    bool any = algs.empty();
    for (uint16_t a : algs) any = any || tls::KeyFitsSigalgs(key.get(), {a});
    FUZZ_CHECK(tls::KeyFitsSigalgs(key.get(), algs) == any);

    bool anySuite = false;
    for (size_t i = 0; i + 1 < suitesLen && !anySuite; i += 2) {
      anySuite = tls::KeyFitsCipherSuites(server.ssl.get(), key.get(), suites + i, 2);
    }
    FUZZ_CHECK(tls::KeyFitsCipherSuites(server.ssl.get(), key.get(), suites, suitesLen) == anySuite);
  }
  return 0;
}

}  // namespace ferrowire::fuzz

FERROWIRE_FUZZ_ENTRY(ferrowire::fuzz::FuzzKeyFit)
