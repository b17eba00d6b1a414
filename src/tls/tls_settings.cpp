/*
 * Turns one parsed settings record into OpenSSL context state, and gives the handshake code
 * helpers for CA stores, key pairs and judging whether a key suits a ClientHello. The server and
 * client entry points both run applyCommon first and stop at the first error, then add what their
 * side alone needs: ALPN is a callback on a listener but a fixed wire list on a backend context.
 * An empty Status means success. OpenSSL's error queue belongs to the thread, so failures handled
 * here clear it; a leftover entry could be mistaken for an error of the next connection on that
 * thread.
 */
#include "tls/tls_settings.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <string>

#include "console/messages.h"

namespace ferrowire::tls {

namespace {

// The same calls on a context and on one connection (client certificates).
int useCertAndKey(SSL_CTX* c, X509* leaf, EVP_PKEY* key, STACK_OF(X509)* chain) {
  // The final 1 lets the pair replace one of the same key type that is already installed; with 0
  // the call would fail instead.
  return SSL_CTX_use_cert_and_key(c, leaf, key, chain, 1);
}
int useCertAndKey(SSL* c, X509* leaf, EVP_PKEY* key, STACK_OF(X509)* chain) {
  return SSL_use_cert_and_key(c, leaf, key, chain, 1);
}

constexpr uint64_t kNoLegacyVersions =
    SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2;

// Takes the newest queued error as the text and empties the whole queue, so call it once per
// failure: a second call finds only "unknown error".
std::string opensslText() {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r ? r : "unknown error";
}

// OpenSSL's colon-separated list of the names of `ids`; ids without a name
// (nameOf gives null) are left out.
std::string nameList(const std::vector<uint16_t>& ids, const char* (*nameOf)(uint16_t)) {
  std::string list;
  for (uint16_t id : ids) {
    const char* name = nameOf(id);
    if (name == nullptr) continue;
    if (!list.empty()) list += ':';
    list += name;
  }
  return list;
}

// Settings both sides share. Versions use the protocol codes OpenSSL uses
// too; SSL 3.0 is not built into OpenSSL 3, so a limit of 0x0300 is taken
// as the lowest version there is (minimum) or as no version at all
// (maximum: every handshake then fails).
Status applyCommon(SSL_CTX* obj, const TlsSettings& s) {
  // 0 means the setting is absent and leaves the context's own limit alone.
  if (s.minVersion != 0 && SSL_CTX_set_min_proto_version(obj, s.minVersion) != 1) {
    ERR_clear_error();
    if (s.minVersion != SSL3_VERSION) return Error{"tls: unsupported minimum version"};
    SSL_CTX_set_min_proto_version(obj, 0);
  }
  if (s.maxVersion != 0 && SSL_CTX_set_max_proto_version(obj, s.maxVersion) != 1) {
    ERR_clear_error();
    if (s.maxVersion != SSL3_VERSION) return Error{"tls: unsupported maximum version"};
    SSL_CTX_set_options(obj, kNoLegacyVersions | SSL_OP_NO_TLSv1_3);
  }
  if (!s.cipherSuites.empty()) {
    // This list governs TLS 1.2 and below only; OpenSSL keeps the TLS 1.3 suites separately, so
    // they stay enabled whatever is listed.
    std::string list = nameList(s.cipherSuites, OpenSslCipherName);
    // Suites this OpenSSL lacks (RC4) select nothing: with none left, TLS
    // 1.2 and below have no suite, as the list asked.
    if (list.empty() || SSL_CTX_set_cipher_list(obj, list.c_str()) != 1) {
      ERR_clear_error();
      SSL_CTX_set_options(obj, kNoLegacyVersions);
    }
  }
  if (!s.curvePreferences.empty()) {
    // Unlike the suites there is no fallback: a list that leaves no known group is an error, since
    // going on would silently use OpenSSL's default groups.
    std::string list = nameList(s.curvePreferences, OpenSslGroupName);
    if (list.empty() || SSL_CTX_set1_groups_list(obj, list.c_str()) != 1) {
      return Error{"tls: curve preferences rejected: " + opensslText()};
    }
  }
  if (s.sessionTicketsDisabled) SSL_CTX_set_options(obj, SSL_OP_NO_TICKET);
  return std::nullopt;
}

// Runs when a context is freed. OpenSSL also calls it for contexts that never stored a list; the
// pointer is then null and the delete does nothing.
void freeProtos(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::vector<std::string>*>(ptr);
}

// The index is reserved once per process, on first use, and shared by all contexts; reserving one
// per context would keep growing OpenSSL's index table.
int protosIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeProtos);
  return index;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in,
               unsigned int inLen, void* arg) {
  const auto* mine = static_cast<const std::vector<std::string>*>(arg);
  // The result points into the client's own list, which outlives this callback, so no copy is
  // needed. Its length came from a single wire byte and therefore fits outLen.
  std::string_view chosen = SelectAlpn(*mine, {in, inLen});
  // The client offered protocols and none is ours: no_application_protocol.
  if (chosen.empty()) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = reinterpret_cast<const unsigned char*>(chosen.data());
  *outLen = static_cast<unsigned char>(chosen.size());
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string_view SelectAlpn(const std::vector<std::string>& mine, std::span<const unsigned char> offered) {
  const unsigned char* in = offered.data();
  size_t inLen = offered.size();
  // Our order decides because it is the outer loop. With ours "h2", "http/1.1" and an offer of 08
  // "http/1.1" 02 "h2", the first pass skips from offset 0 to 9 and returns the two bytes at
  // offset 10.
  for (const std::string& p : mine) {
    for (size_t i = 0; i < inLen;) {
      size_t n = in[i];
      // An entry that claims more bytes than remain ends the scan for this name, which keeps the
      // comparison below inside the buffer.
      if (i + 1 + n > inLen) break;
      if (n == p.size() && !p.empty() && p.compare(0, n, reinterpret_cast<const char*>(in + i + 1), n) == 0) {
        return {reinterpret_cast<const char*>(in + i + 1), n};
      }
      i += 1 + n;
    }
  }
  return {};
}

Status ApplyServerSettings(SSL_CTX* ctx, const TlsSettings& s) {
  if (Status err = applyCommon(ctx, s)) return err;
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // SSL_OP_NO_TICKET alone does not stop TLS 1.3, which would still send tickets backed by the
  // session cache; a count of 0 sends none.
  if (s.sessionTicketsDisabled) SSL_CTX_set_num_tickets(ctx, 0);
  // A list that is set but empty still installs the callback, and then every client that offers
  // ALPN is refused. Clients that offer none never reach the callback.
  if (s.nextProtosSet) {
    // The list lives as long as the context (a reload replaces contexts):
    // the context's extra data frees it.
    auto* protos = new std::vector<std::string>(s.nextProtos);
    SSL_CTX_set_ex_data(ctx, protosIndex(), protos);
    SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, protos);
  }
  return std::nullopt;
}

Status CheckProtocolNames(const TlsSettings& s) {
  if (!s.nextProtosSet) return std::nullopt;
  for (const std::string& p : s.nextProtos) {
    if (p.empty() || p.size() > 255) {
      return Error{"tls: invalid application protocol name \"" + p + "\" in nextProtos"};
    }
  }
  return std::nullopt;
}

Status ApplyClientSettings(SSL_CTX* ctx, const TlsSettings& s) {
  if (Status err = applyCommon(ctx, s)) return err;
  // Must come before the encoding below, where each length has to fit in one byte and must not be
  // zero.
  if (Status err = CheckProtocolNames(s)) return err;
  if (s.nextProtosSet) {
    std::string wire;
    for (const std::string& p : s.nextProtos) {
      // "h2" and "http/1.1" become 02 "h2" 08 "http/1.1", 12 bytes in all.
      wire += static_cast<char>(p.size());
      wire += p;
    }
    // Note the inverted result: 0 is success.
    if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      return Error{"tls: application protocols rejected: " + opensslText()};
    }
  }
  return std::nullopt;
}

std::vector<X509Ptr> LoadCaCerts(const std::vector<config::CertItem>& items, bool* warned) {
  std::vector<X509Ptr> out;
  for (const auto& item : items) {
    std::vector<X509Ptr> certs = config::CaCertificates(item.CertPem);
    if (certs.empty()) {
      // Only ever set to true, so the caller has to initialise the flag.
      if (warned != nullptr) *warned = true;
      console::OutputError(false, console::kWarning, "Falied to load CA certificate file: %s.", {item.CertFile});
    }
    for (X509Ptr& cert : certs) out.push_back(std::move(cert));
  }
  return out;
}

X509StorePtr MakeStore(const std::vector<X509Ptr>& certs) {
  X509StorePtr store(X509_STORE_new());
  // The store takes its own reference to each certificate, so `certs` may be destroyed afterwards.
  for (const auto& c : certs) X509_STORE_add_cert(store.get(), c.get());
  ERR_clear_error();  // duplicates are refused harmlessly
  return store;
}

X509_STORE* SystemRoots() {
  // Built on first use, with concurrent callers waiting, and kept for the life of the process.
  // Callers borrow it: an OpenSSL call that takes ownership of a store needs an extra reference
  // first.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return s;
  }();
  return store;
}

namespace {

template <class T>
bool usePair(T* obj, const config::KeyPair& pair) {
  if (pair.chain.empty()) return false;
  // The stack borrows the certificates; OpenSSL takes references of its own.
  STACK_OF(X509)* rest = sk_X509_new_null();
  // The leaf is chain[0] and is passed separately, so a chain of three puts entries 1 and 2 here.
  for (size_t i = 1; i < pair.chain.size(); ++i) sk_X509_push(rest, pair.chain[i].get());
  int ok = useCertAndKey(obj, pair.chain.front().get(), pair.key.get(), rest);
  // Frees the stack alone; the certificates still belong to `pair`.
  sk_X509_free(rest);
  ERR_clear_error();
  return ok == 1;
}

}  // namespace

bool UsePair(SSL* ssl, const config::KeyPair& pair) { return usePair(ssl, pair); }
bool UsePair(SSL_CTX* ctx, const config::KeyPair& pair) { return usePair(ctx, pair); }

std::vector<uint16_t> ParseSigalgs(const unsigned char* data, size_t len) {
  std::vector<uint16_t> out;
  if (len < 2) return out;
  size_t n = (static_cast<size_t>(data[0]) << 8) | data[1];
  // A declared length beyond the body is cut to what is there. The body 00 04 04 03 08 04 gives
  // 0x0403 and 0x0804; an odd trailing byte is dropped.
  if (n + 2 > len) n = len - 2;
  for (size_t i = 2; i + 1 < n + 2; i += 2) {
    out.push_back(static_cast<uint16_t>((data[i] << 8) | data[i + 1]));
  }
  return out;
}

bool KeyFitsCipherSuites(SSL* ssl, EVP_PKEY* key, const unsigned char* suites, size_t len) {
  int auth = NID_undef;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      auth = NID_auth_rsa;
      break;
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      auth = NID_auth_ecdsa;
      break;
    default:
      // Key types not listed are let through, leaving the decision to the handshake.
      return true;
  }
  STACK_OF(SSL_CIPHER)* enabled = SSL_get_ciphers(ssl);
  for (size_t i = 0; i + 1 < len; i += 2) {
    const SSL_CIPHER* c = SSL_CIPHER_find(ssl, suites + i);
    // Skips codes OpenSSL does not know, and TLS 1.3 suites, which are not tied to a key type.
    if (c == nullptr || SSL_CIPHER_get_auth_nid(c) != auth) continue;
    for (int k = 0; k < sk_SSL_CIPHER_num(enabled); ++k) {
      if (SSL_CIPHER_get_id(sk_SSL_CIPHER_value(enabled, k)) == SSL_CIPHER_get_id(c)) return true;
    }
  }
  return false;
}

bool KeyFitsSigalgs(EVP_PKEY* key, const std::vector<uint16_t>& sigalgs) {
  if (sigalgs.empty()) return true;
  int type = EVP_PKEY_get_base_id(key);
  for (uint16_t a : sigalgs) {
    uint8_t hi = a >> 8, lo = a & 0xff;
    switch (type) {
      case EVP_PKEY_RSA:
        // rsa_pkcs1_* (xx01) and rsa_pss_rsae_* (0804-0806).
        if (lo == 0x01 || (hi == 0x08 && lo >= 0x04 && lo <= 0x06)) return true;
        break;
      case EVP_PKEY_RSA_PSS:
        if (hi == 0x08 && lo >= 0x09 && lo <= 0x0b) return true;
        break;
      case EVP_PKEY_EC:
        // Low byte 03 is ECDSA and the high byte the hash, so 0x0403 (SHA-256) matches.
        if (lo == 0x03 && hi >= 0x02 && hi <= 0x06) return true;
        break;
      case EVP_PKEY_ED25519:
        if (a == 0x0807) return true;
        break;
      case EVP_PKEY_ED448:
        if (a == 0x0808) return true;
        break;
      default:
        return true;
    }
  }
  return false;
}

}  // namespace ferrowire::tls
