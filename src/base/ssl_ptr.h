// Owning pointers for OpenSSL objects. Header only: anything that uses them
// links OpenSSL itself (config and above).
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace ferrowire {

template <auto Free>
struct SslDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p != nullptr) Free(p);
  }
};

using SslCtxPtr = std::unique_ptr<SSL_CTX, SslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, SslDeleter<SSL_free>>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, SslDeleter<SSL_SESSION_free>>;
using X509Ptr = std::unique_ptr<X509, SslDeleter<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, SslDeleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, SslDeleter<BIO_free_all>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, SslDeleter<EVP_CIPHER_CTX_free>>;
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, SslDeleter<EVP_CIPHER_free>>;

}  // namespace ferrowire
