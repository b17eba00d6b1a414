// Certificate/key pairs from PEM text, with legacy PEM key decryption.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/ssl_ptr.h"
#include "config/pem.h"

namespace ferrowire::config {

// The error text of a legacy-encrypted key whose pass phrase is wrong
// (the decrypted padding does not check out).
inline constexpr std::string_view kWrongPassphrase = "x509: decryption password incorrect";

// A certificate chain (leaf first) and the leaf's private key, ready for
// SSL_CTX_use_cert_and_key(ctx, leaf, key, chain-without-leaf, 1).
struct KeyPair {
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
};

// Builds a pair from the text of a certificate file, the text of a key file
// and a pass phrase. Only the first PEM block of `keyPem` counts; when it has
// a "DEK-Info" header, or is an "ENCRYPTED PRIVATE KEY", it is decrypted with
// `passphrase` (also when empty), failing with kWrongPassphrase when the pass
// phrase is wrong. The chain is every CERTIFICATE block of `certPem`: the
// first must parse, a later one that does not parse is left out (OpenSSL
// cannot send it) without failing the pair. The key is read as PKCS #1,
// PKCS #8 or SEC 1 and must belong to the first certificate.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                            std::string_view passphrase);

// The certificate in the bytes (DER) of one CERTIFICATE block, or null when
// they do not parse (OpenSSL's error queue is left empty then).
X509Ptr ParseCertificateDer(std::string_view der);

// What a CA file contributes to a pool of trusted certificates: the
// certificate of every CERTIFICATE block of `pem` that has no headers and
// parses, in text order. Other blocks and text around blocks are skipped.
std::vector<X509Ptr> CaCertificates(std::string_view pem);

// Decrypts a legacy-encrypted block ("DEK-Info: <cipher>,<hex IV>"; DES-CBC,
// DES-EDE3-CBC, AES-128/192/256-CBC; key by EVP_BytesToKey with MD5, one
// round, the IV's first 8 bytes as salt). Returns the plain bytes.
Result<std::string> DecryptPemBlock(const PemBlock& block, std::string_view passphrase);

// Decrypts a PKCS #8 EncryptedPrivateKeyInfo (DER) with any scheme OpenSSL
// knows (PBES2 with AES, Camellia, 3DES..., PBKDF2 or scrypt; PBES1).
// Returns the PrivateKeyInfo DER; kWrongPassphrase when the padding check
// fails or what comes out is no PrivateKeyInfo.
Result<std::string> DecryptPkcs8(std::string_view der, std::string_view passphrase);

// Parses a private key in DER form: PKCS #1 RSA, PKCS #8, or SEC 1 EC.
Result<EvpPkeyPtr> ParsePrivateKeyDer(std::string_view der);

}  // namespace ferrowire::config
