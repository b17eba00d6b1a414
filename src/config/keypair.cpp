/*
 * Turns the PEM text of certificates and a private key into a checked pair, decrypting the key
 * where needed. X509KeyPair drives the work: it takes the first key block, decrypts it by the
 * traditional PEM or the PKCS #8 route, parses the chain, then the key, and compares the key with
 * the leaf. Both routes report a wrong pass phrase with the same text, kWrongPassphrase, which a
 * caller can compare to ask again. OpenSSL's error queue is per thread, so it is emptied after
 * failed parses and decryptions lest old errors show up in later calls.
 */
#include "config/keypair.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cctype>
#include <mutex>

namespace ferrowire::config {
namespace {

struct LegacyCipher {
  std::string_view dekName;   // as written in the DEK-Info header
  const char* opensslName;
  bool needsLegacyProvider;
};

constexpr LegacyCipher kLegacyCiphers[] = {
    {"DES-CBC", "DES-CBC", true},
    {"DES-EDE3-CBC", "DES-EDE3-CBC", false},
    {"AES-128-CBC", "AES-128-CBC", false},
    {"AES-192-CBC", "AES-192-CBC", false},
    {"AES-256-CBC", "AES-256-CBC", false},
};

// Single DES lives in OpenSSL 3's legacy provider. It is loaded into a
// library context of its own, so that the weak ciphers never become visible
// to the TLS layer, which uses the default context.
OSSL_LIB_CTX* legacyContext() {
  static OSSL_LIB_CTX* ctx = nullptr;
  static std::once_flag once;
  // Runs once for the process, also when threads race. If anything fails, `ctx` stays null and no
  // later call tries again, so callers must handle null.
  std::call_once(once, [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr) return;
    // The default provider is loaded by name as well, because loading any provider explicitly
    // stops OpenSSL from adding it by itself, and the legacy schemes still need its digests.
    if (OSSL_PROVIDER_load(c, "legacy") == nullptr || OSSL_PROVIDER_load(c, "default") == nullptr) {
      OSSL_LIB_CTX_free(c);
      ERR_clear_error();
      return;
    }
    ctx = c;
  });
  return ctx;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decodeHex(std::string_view hex) {
  // Strict: an odd length or any other character, a blank included, fails the whole text. An empty
  // text gives an empty string.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]);
    int lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Gives the certificates in text order and never an empty chain, so a caller may use front() after
// success. Blocks of other types, such as a key in the same file, are skipped.
Result<std::vector<X509Ptr>> parseChain(std::string_view certPem) {
  std::vector<PemBlock> blocks = DecodeAllPem(certPem);
  if (blocks.empty()) return Fail("tls: failed to find any PEM data in certificate input");
  std::vector<X509Ptr> chain;
  for (const auto& block : blocks) {
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = ParseCertificateDer(block.bytes);
    if (!cert) {
      // The leaf must parse: its key is checked against the private key.
      if (chain.empty()) return Fail("tls: failed to parse certificate 0 of the certificate input");
      // A later block that does not parse does not spoil the pair. OpenSSL
      // sends only certificates it has parsed, so it stays out of the chain.
      continue;
    }
    chain.push_back(std::move(cert));
  }
  if (chain.empty()) {
    return Fail("tls: failed to find \"CERTIFICATE\" PEM block in certificate input");
  }
  return chain;
}

// The suffix with its leading blank is 12 characters, and something must stand before it: "RSA
// PRIVATE KEY" passes, " PRIVATE KEY" alone does not.
bool isPrivateKeyType(std::string_view type) {
  return type == "PRIVATE KEY" ||
         (type.size() > 12 && type.substr(type.size() - 12) == " PRIVATE KEY");
}

// One try at decrypting a PKCS #8 EncryptedPrivateKeyInfo in `libctx`.
// On failure `wrongPassphrase` tells a failed padding check (the usual sign
// of a wrong pass phrase) from an algorithm this context lacks.
Result<std::string> decryptPkcs8In(OSSL_LIB_CTX* libctx, const X509_SIG* sig, std::string_view passphrase,
                                   bool& wrongPassphrase) {
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_get0(sig, &alg, &data);
  unsigned char* out = nullptr;
  int outLen = 0;
  // Errors left from earlier calls would otherwise be read below as the outcome of this one.
  ERR_clear_error();
  // The pass phrase pointer must not be null, also when it is empty.
  std::string pass(passphrase);
  unsigned char* done =
      PKCS12_pbe_crypt_ex(alg, pass.c_str(), static_cast<int>(pass.size()), ASN1_STRING_get0_data(data),
                          ASN1_STRING_length(data), &out, &outLen, 0, libctx, nullptr);
  OPENSSL_cleanse(pass.data(), pass.size());
  if (done == nullptr) {
    // A failed padding check shows as the final decryption step failing.
    unsigned long e = 0, last = 0;
    // Cleared here because a second try in another context passes the same flag.
    wrongPassphrase = false;
    // Takes the queue to its end, oldest first: an error further down may be the padding one, and
    // the last one supplies the reason text.
    while ((e = ERR_get_error()) != 0) {
      last = e;
      if ((ERR_GET_LIB(e) == ERR_LIB_EVP && ERR_GET_REASON(e) == EVP_R_BAD_DECRYPT) ||
          (ERR_GET_LIB(e) == ERR_LIB_PKCS12 && ERR_GET_REASON(e) == PKCS12_R_PKCS12_CIPHERFINAL_ERROR)) {
        wrongPassphrase = true;
      }
    }
    const char* reason = last != 0 ? ERR_reason_error_string(last) : nullptr;
    return Fail(std::string("x509: cannot decrypt the private key: ") + (reason ? reason : "unknown error"));
  }
  std::string plain(reinterpret_cast<const char*>(out), static_cast<size_t>(outLen));
  // OpenSSL allocated `out`, and it held the plain key, so it is wiped before it is freed.
  OPENSSL_clear_free(out, static_cast<size_t>(outLen));
  return plain;
}

}  // namespace

X509Ptr ParseCertificateDer(std::string_view der) {
  const unsigned char* p = bytesOf(der);
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) ERR_clear_error();
  return cert;
}

std::vector<X509Ptr> CaCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  for (const auto& block : DecodeAllPem(pem)) {
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    if (X509Ptr cert = ParseCertificateDer(block.bytes)) certs.push_back(std::move(cert));
  }
  return certs;
}

Result<std::string> DecryptPkcs8(std::string_view der, std::string_view passphrase) {
  const unsigned char* p = bytesOf(der);
  std::unique_ptr<X509_SIG, SslDeleter<X509_SIG_free>> sig(
      d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) {
    ERR_clear_error();
    return Fail("x509: malformed encrypted private key");
  }
  bool wrong = false;
  // The default context goes first. The legacy one is tried only if the failure was not the
  // padding check, since a wrong pass phrase would fail there too.
  Result<std::string> plain = decryptPkcs8In(nullptr, sig.get(), passphrase, wrong);
  if (!plain && !wrong && legacyContext() != nullptr) {
    // Old PBES1 schemes (DES, RC2) live in the legacy provider.
    plain = decryptPkcs8In(legacyContext(), sig.get(), passphrase, wrong);
  }
  if (!plain) {
    if (wrong) return Fail(std::string(kWrongPassphrase));
    return plain;
  }
  // Without a MAC, a wrong pass phrase can still end in valid padding; what
  // comes out then is no key structure.
  const unsigned char* q = bytesOf(*plain);
  // Parsed only as a test; the caller gets the DER bytes, not this structure.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(plain->size()));
  if (info == nullptr) {
    ERR_clear_error();
    OPENSSL_cleanse(plain->data(), plain->size());
    return Fail(std::string(kWrongPassphrase));
  }
  PKCS8_PRIV_KEY_INFO_free(info);
  return plain;
}

Result<std::string> DecryptPemBlock(const PemBlock& block, std::string_view passphrase) {
  const std::string* dek = block.Header("DEK-Info");
  if (dek == nullptr) return Fail("x509: no DEK-Info header in block");
  size_t comma = dek->find(',');
  if (comma == std::string::npos) return Fail("x509: malformed DEK-Info header");
  std::string_view mode = std::string_view(*dek).substr(0, comma);
  const LegacyCipher* legacy = nullptr;
  for (const auto& c : kLegacyCiphers) {
    if (c.dekName == mode) legacy = &c;
  }
  if (legacy == nullptr) return Fail("x509: unknown encryption mode");

  OSSL_LIB_CTX* libctx = nullptr;
  if (legacy->needsLegacyProvider) {
    libctx = legacyContext();
    if (libctx == nullptr) {
      return Fail("x509: DES-CBC keys need the OpenSSL legacy provider, which could not be loaded");
    }
  }
  EvpCipherPtr cipher(EVP_CIPHER_fetch(libctx, legacy->opensslName, nullptr));
  if (!cipher) {
    ERR_clear_error();
    return Fail(std::string("x509: cipher ") + legacy->opensslName + " is not available");
  }
  const int blockSize = EVP_CIPHER_get_block_size(cipher.get());
  // Everything after the comma must be hex: 32 digits for the 16-byte blocks of AES, 16 for the
  // 8-byte blocks of DES.
  auto iv = decodeHex(std::string_view(*dek).substr(comma + 1));
  if (!iv) return Fail("x509: malformed DEK-Info header");
  // The key derivation reads 8 salt bytes from the IV, so a shorter one must stop here. This also
  // keeps a block size of 0 out of the modulo below.
  if (static_cast<int>(iv->size()) != blockSize || blockSize < 8) return Fail("x509: incorrect IV size");
  if (block.bytes.empty() || block.bytes.size() % blockSize != 0) {
    return Fail("x509: encrypted PEM data is not a multiple of the block size");
  }

  // The key derivation of OpenSSL's traditional PEM format: MD5 over the
  // pass phrase and the first 8 bytes of the IV, one round.
  unsigned char key[EVP_MAX_KEY_LENGTH];
  // Only the key is derived; the IV comes from the header, so the IV output is null.
  if (EVP_BytesToKey(cipher.get(), EVP_md5(), bytesOf(*iv), bytesOf(passphrase),
                     static_cast<int>(passphrase.size()), 1, key, nullptr) <= 0) {
    ERR_clear_error();
    return Fail("x509: cannot derive the key from the pass phrase");
  }
  std::string plain(block.bytes.size() + blockSize, '\0');
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int tail = 0;
  // Padding is turned off so that the check below can tell bad padding, which is reported as a
  // wrong pass phrase, from other failures. The && chain stops at the first failed step, also when
  // `ctx` is null.
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key, bytesOf(*iv), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n,
                              bytesOf(block.bytes), static_cast<int>(block.bytes.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return Fail("x509: decryption failed");
  }
  plain.resize(static_cast<size_t>(n + tail));

  // PKCS #7 padding: 1 to blockSize bytes, each holding the count.
  const auto pad = static_cast<unsigned char>(plain.back());
  // With 16-byte blocks and a last byte of 5, the last 5 bytes must all be 5, and 32 bytes shrink
  // to 27. A last byte of 0 or 17 fails at once.
  bool padOk = pad >= 1 && pad <= blockSize && pad <= plain.size();
  for (size_t i = 0; padOk && i < pad; ++i) {
    padOk = static_cast<unsigned char>(plain[plain.size() - 1 - i]) == pad;
  }
  if (!padOk) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(std::string(kWrongPassphrase));
  }
  OPENSSL_cleanse(plain.data() + plain.size() - pad, pad);
  plain.resize(plain.size() - pad);
  return plain;
}

// The encodings are tried in turn: PKCS #1, PKCS #8, then SEC 1. Each try starts again at the
// first byte, since an earlier one may have moved `p`.
Result<EvpPkeyPtr> ParsePrivateKeyDer(std::string_view der) {
  const long len = static_cast<long>(der.size());
  const unsigned char* p = bytesOf(der);
  EvpPkeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
  if (!key) {
    p = bytesOf(der);
    if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
      key.reset(EVP_PKCS82PKEY(info));
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  if (!key) {
    p = bytesOf(der);
    key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
  }
  // Failed tries can leave errors even when a later one succeeds.
  ERR_clear_error();
  if (!key) return Fail("tls: failed to parse private key");
  return key;
}

Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                            std::string_view passphrase) {
  // Only the first block of the key text is looked at.
  std::optional<PemBlock> keyBlock = DecodePem(keyPem);
  // Wipes the key block on each way out, early returns included. It holds a reference, so it also
  // covers the decrypted bytes that later replace the encrypted ones.
  struct BlockWipe {
    std::optional<PemBlock>& b;
    ~BlockWipe() {
      if (b) WipePem(*b);
    }
  } wipeKeyBlock{keyBlock};

  if (keyBlock && keyBlock->Header("DEK-Info") != nullptr) {
    Result<std::string> plain = DecryptPemBlock(*keyBlock, passphrase);
    if (!plain) return Fail(plain.error());
    WipePem(*keyBlock);
    keyBlock->headers.clear();
    keyBlock->bytes = std::move(*plain);
  } else if (keyBlock && keyBlock->type == "ENCRYPTED PRIVATE KEY") {
    Result<std::string> plain = DecryptPkcs8(keyBlock->bytes, passphrase);
    if (!plain) return Fail(plain.error());
    WipePem(*keyBlock);
    keyBlock->type = "PRIVATE KEY";
    keyBlock->bytes = std::move(*plain);
  }

  // The chain is parsed after the decryption, so with a wrong pass phrase that error comes first,
  // even if the certificate text is bad too.
  Result<std::vector<X509Ptr>> chain = parseChain(certPem);
  if (!chain) return Fail(chain.error());

  if (!keyBlock) return Fail("tls: failed to find any PEM data in key input");
  if (!isPrivateKeyType(keyBlock->type)) {
    if (keyBlock->type == "CERTIFICATE") {
      return Fail("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return Fail("tls: failed to find \"PRIVATE KEY\" PEM block in key input (found \"" +
                keyBlock->type + "\")");
  }
  Result<EvpPkeyPtr> key = ParsePrivateKeyDer(keyBlock->bytes);
  if (!key) return Fail(key.error());

  // Borrowed from the certificate: it must not be freed and is valid only while the certificate
  // lives.
  EVP_PKEY* certKey = X509_get0_pubkey(chain->front().get());
  // EVP_PKEY_eq gives 1 for equal keys, and 0 or a negative number for different keys, different
  // types or failures, so only 1 is accepted.
  if (certKey == nullptr || EVP_PKEY_eq(certKey, key->get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  return KeyPair{std::move(*chain), std::move(*key)};
}

}  // namespace ferrowire::config
