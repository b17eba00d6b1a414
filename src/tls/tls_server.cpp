#include "tls/tls_server.h"

#include <openssl/err.h>
#include <openssl/tls1.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "config/keypair.h"
#include "console/messages.h"
#include "tls/pinning.h"
#include "tls/tls_layer.h"
#include "tls/tls_settings.h"

namespace ferrowire::tls {


namespace {

// Everything a tunnel's handshakes read; never changed once built.
struct ServerTls {
  std::shared_ptr<const config::Tunnel> tunnel;
  std::vector<config::KeyPair> pairs;
  ClientAuth mode = ClientAuth::None;
  bool pin = false;
  // Pinning in a mode that lets the client send no certificate: such a
  // client is refused with the bad_certificate alert (see below).
  bool pinRefusesNone = false;
  bool smallRecords = true;
  std::chrono::seconds handshakeTimeout{0};
  SslCtxPtr ctx;
};

bool verifies(ClientAuth m) { return m == ClientAuth::Optional || m == ClientAuth::Required; }

// Runs instead of OpenSSL's own chain check when a client sends a
// certificate: the mode's verification first, then the pinning check.
// Returns 1 to accept; 0 with the store's error set to reject.
int verifyClient(X509_STORE_CTX* sctx, void* arg) {
  const auto* st = static_cast<const ServerTls*>(arg);
  bool verified = false;
  if (verifies(st->mode)) {
    if (X509_verify_cert(sctx) <= 0) return 0;
    verified = true;
  }
  if (!st->pin) return 1;
  Status err = CheckClientPinned(X509_STORE_CTX_get0_cert(sctx),
                                 verified ? X509_STORE_CTX_get0_chain(sctx) : nullptr, *st->tunnel);
  if (!err) return 1;
  // Maps to the bad_certificate alert.
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// A client that answers the certificate request with no certificate is
// refused by pinning with the bad_certificate alert, as a client whose
// certificate is not pinned. OpenSSL's own refusal of a missing certificate
// (SSL_VERIFY_FAIL_IF_NO_PEER_CERT) sends handshake_failure in TLS 1.2 and
// certificate_required in TLS 1.3, so:
// - TLS 1.2: the refusal stays OpenSSL's, and its alert, which goes out as
//   a plain record before any encryption starts, is rewritten on its way to
//   the socket (guardSocket).
// - TLS 1.3: the flag is cleared once the version is known, and the missing
//   certificate is refused after the client's Finished, when the first
//   session ticket is built: its extension callback (refuseNoCertTicket)
//   fails with bad_certificate, which OpenSSL sends. A ticket is made to go
//   out for such a client (pinInfo); should none go out all the same (a
//   client that takes no tickets), the socket refuses every read and write
//   once the handshake is over (guardSocket).
constexpr unsigned int kRefusalExtension = 0xFDE8;  // never sent: private use range

bool tls13(const SSL* ssl) { return SSL_version(ssl) == TLS1_3_VERSION; }

void pinInfo(const SSL* constSsl, int where, int) {
  SSL* ssl = const_cast<SSL*>(constSsl);
  // Until the ClientHello is handled the version is only the highest allowed.
  if (SSL_get_state(ssl) == TLS_ST_BEFORE || !tls13(ssl)) return;
  int mode = SSL_get_verify_mode(ssl);
  if (mode & SSL_VERIFY_FAIL_IF_NO_PEER_CERT) SSL_set_verify(ssl, mode & ~SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Once the client's certificate message is in, before the server decides
  // whether tickets follow its Finished.
  OSSL_HANDSHAKE_STATE state = SSL_get_state(ssl);
  if ((where & SSL_CB_ACCEPT_LOOP) && (state == TLS_ST_SR_CERT || state == TLS_ST_SR_FINISHED) &&
      SSL_get0_peer_certificate(ssl) == nullptr && SSL_get_num_tickets(ssl) == 0) {
    SSL_set_num_tickets(ssl, 1);
  }
}

int refuseNoCertTicket(SSL* ssl, unsigned int, unsigned int context, const unsigned char**, size_t*, X509*,
                       size_t, int* alert, void*) {
  if (context == SSL_EXT_TLS1_3_NEW_SESSION_TICKET && SSL_get0_peer_certificate(ssl) == nullptr) {
    *alert = SSL_AD_BAD_CERTIFICATE;
    return -1;
  }
  return 0;  // nothing to add
}

long guardSocket(SSL* ssl, int oper, const char* data, size_t len, long ret) {
  if (SSL_get0_peer_certificate(ssl) != nullptr) return ret;
  if (SSL_is_init_finished(ssl)) return -1;  // a client without certificate got through
  // A fatal handshake_failure alert record of TLS 1.2 sent while the
  // client's certificate message is handled.
  if (oper == BIO_CB_WRITE && len == 7 && !tls13(ssl) && SSL_get_state(ssl) == TLS_ST_SR_CERT) {
    auto* rec = reinterpret_cast<unsigned char*>(const_cast<char*>(data));
    if (rec[0] == SSL3_RT_ALERT && rec[3] == 0 && rec[4] == 2 && rec[5] == SSL3_AL_FATAL &&
        rec[6] == SSL_AD_HANDSHAKE_FAILURE) {
      rec[6] = SSL_AD_BAD_CERTIFICATE;
    }
  }
  return ret;
}

// The server name a ClientHello asks for, or empty.
std::string helloServerName(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) != 1) return {};
  return ServerNameOfExtension(p, len);
}

// Whether the handshake will be TLS 1.3: the client offers it in its
// supported versions and this side's version limit allows it.
bool helloAgreesOnTls13(SSL* ssl) {
  long max = SSL_get_max_proto_version(ssl);
  if (max != 0 && max < TLS1_3_VERSION) return false;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &p, &len) != 1) return false;
  return OffersTls13(p, len);
}

// With several pairs: presents the first whose certificate is valid for the
// requested server name (DNS names only, never the subject's common name)
// and whose key the client can use: by its signature algorithms, and below
// TLS 1.3 also by a cipher suite that both sides allow. Else the first.
int chooseCertificate(SSL* ssl, int* alert, void* arg) {
  const auto* st = static_cast<const ServerTls*>(arg);
  std::string name = helloServerName(ssl);
  std::vector<uint16_t> sigalgs;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &p, &len) == 1) {
    sigalgs = ParseSigalgs(p, len);
  }
  bool tls13 = helloAgreesOnTls13(ssl);
  const unsigned char* suites = nullptr;
  size_t suitesLen = SSL_client_hello_get0_ciphers(ssl, &suites);
  const config::KeyPair* chosen = &st->pairs.front();
  for (const auto& pair : st->pairs) {
    X509* leaf = pair.chain.front().get();
    bool nameFits = name.empty() ||
                    X509_check_host(leaf, name.data(), name.size(),
                                    X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT,
                                    nullptr) == 1;
    if (nameFits && KeyFitsSigalgs(pair.key.get(), sigalgs) &&
        (tls13 || KeyFitsCipherSuites(ssl, pair.key.get(), suites, suitesLen))) {
      chosen = &pair;
      break;
    }
  }
  if (!UsePair(ssl, *chosen)) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

bool OffersTls13(const unsigned char* p, size_t len) {
  if (len < 1) return false;
  // list length (1), then 2-byte versions; a version the list length or
  // the body cuts in half is not read.
  size_t end = std::min(len, 1 + static_cast<size_t>(p[0]));
  for (size_t i = 1; i + 2 <= end; i += 2) {
    if (((p[i] << 8) | p[i + 1]) == TLS1_3_VERSION) return true;
  }
  return false;
}

std::string ServerNameOfExtension(const unsigned char* p, size_t len) {
  if (len < 5) return {};
  // list length (2), then entries: type (1), length (2), name.
  size_t end = std::min(len, 2 + ((static_cast<size_t>(p[0]) << 8) | p[1]));
  for (size_t i = 2; i + 3 <= end;) {
    size_t n = (static_cast<size_t>(p[i + 1]) << 8) | p[i + 2];
    if (i + 3 + n > end) break;
    if (p[i] == TLSEXT_NAMETYPE_host_name) return std::string(reinterpret_cast<const char*>(p + i + 3), n);
    i += 3 + n;
  }
  return {};
}

int VerifyModeOf(ClientAuth mode, bool pin) {
  int verifyMode = SSL_VERIFY_NONE;
  switch (mode) {
    case ClientAuth::None:
      break;
    case ClientAuth::Request:
    case ClientAuth::Optional:
      verifyMode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::Any:
    case ClientAuth::Required:
      verifyMode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  // Pinning refuses a client without a certificate too.
  if (pin && mode != ClientAuth::None) verifyMode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  return verifyMode;
}

ClientAuth ClientAuthOf(const std::string& text) {
  std::string m = ToLowerUnicode(text);
  if (m == "request") return ClientAuth::Request;
  if (m == "any") return ClientAuth::Any;
  if (m == "optional") return ClientAuth::Optional;
  if (m == "required") return ClientAuth::Required;
  return ClientAuth::None;
}

bool HandshakeBeforeDial(const config::TCPListen& l) { return ClientAuthOf(l.ClientAuth) != ClientAuth::None; }

net::IoResult HandshakeStep(net::Conn& c) {
  auto* layer = dynamic_cast<TlsLayer*>(c.layer.get());
  if (layer == nullptr) return {net::Io::Failed, 0, ENOTCONN};
  return layer->handshake();
}

std::chrono::seconds HandshakeTimeoutOf(const config::TCPListen& l) {
  constexpr int64_t kDefault = 30;
  // Far enough to mean "never" without overflowing a clock's time point.
  constexpr int64_t kLongest = int64_t{100} * 366 * 24 * 3600;
  int64_t s = l.HandshakeTimeout.value_or(0);
  if (s <= 0) s = kDefault;
  return std::chrono::seconds(std::min(s, kLongest));
}

Result<WrapAccepted, console::Failure> MakeTlsListener(const config::Tunnel& t, const Result<TlsSettings>& custom) {
  auto st = std::make_shared<ServerTls>();
  st->tunnel = std::make_shared<const config::Tunnel>(t);
  const config::TCPListen& l = st->tunnel->Listen;

  if (l.Certs) {
    for (const auto& pair : *l.Certs) {
      auto kp = config::X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
      if (!kp) {
        console::CheckError(kp.error(), false, console::kWarning, "Failed to load server certificate: %s.",
                            {pair.CertFile});
        continue;
      }
      st->pairs.push_back(std::move(*kp));
    }
  }
  st->mode = ClientAuthOf(l.ClientAuth);
  std::vector<X509Ptr> pool;
  bool hasPool = l.CADatas && !l.CADatas->empty();
  if (hasPool) pool = LoadCaCerts(*l.CADatas);
  st->pin = l.ClientVerify == "cert";
  st->handshakeTimeout = HandshakeTimeoutOf(l);

  if (!custom) {
    return Fail(
        console::Fatal{console::kExitConfig, "Tunnel %s listen settings is invalid.", {t.Name()}, custom.error()});
  }
  const TlsSettings& settings = *custom;
  st->smallRecords = !settings.dynamicRecordSizingDisabled;

  if (st->pairs.empty()) return Fail("tls: no server certificate could be loaded");

  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail("tls: cannot create a server context");
  SSL_CTX* c = ctx.get();
  // No server-side session cache: resumption goes by tickets only, so idle
  // and finished connections leave nothing behind.
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
  static const unsigned char kSessionContext[] = "ferrowire";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  if (Status err = ApplyServerSettings(c, settings)) return Fail(*err);

  if (st->pairs.size() == 1) {
    if (!UsePair(c, st->pairs.front())) return Fail("tls: the server certificate cannot be used");
  } else {
    SSL_CTX_set_client_hello_cb(c, chooseCertificate, st.get());
  }

  if (hasPool) {
    X509_STORE* store = MakeStore(pool).release();
    SSL_CTX_set_cert_store(c, store);
    // Tell clients which authorities their certificate should come from.
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    for (const auto& cert : pool) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert.get())));
    SSL_CTX_set_client_CA_list(c, names);
  } else if (verifies(st->mode)) {
    SSL_CTX_set1_cert_store(c, SystemRoots());
  }

  SSL_CTX_set_verify(c, VerifyModeOf(st->mode, st->pin), nullptr);
  st->pinRefusesNone = st->pin && (st->mode == ClientAuth::Request || st->mode == ClientAuth::Optional);
  if (st->pinRefusesNone) {
    SSL_CTX_set_info_callback(c, pinInfo);
    if (SSL_CTX_add_custom_ext(c, kRefusalExtension, SSL_EXT_TLS1_3_NEW_SESSION_TICKET, refuseNoCertTicket,
                               nullptr, nullptr, nullptr, nullptr) != 1) {
      ERR_clear_error();
      return Fail("tls: cannot install the pinning check");
    }
  }
  if (st->mode != ClientAuth::None) SSL_CTX_set_cert_verify_callback(c, verifyClient, st.get());

  st->ctx = std::move(ctx);
  return WrapAccepted([st](net::Socket sock) -> net::Conn {
    SslPtr ssl = NewSsl(st->ctx.get(), sock.get());
    if (!ssl) {
      // Out of memory: the relay's first read fails and closes both sides.
      sock.close();
      return net::Conn(std::move(sock));
    }
    SSL_set_accept_state(ssl.get());
    auto layer = std::make_unique<TlsLayer>(std::move(ssl), st, st->smallRecords);
    if (st->pinRefusesNone) layer->setSocketGuard(guardSocket);
    layer->setHandshakeDeadline(std::chrono::steady_clock::now() + st->handshakeTimeout);
    if (st->pin) layer->setRejectText(kClientPinError);
    net::Conn c(std::move(sock), std::move(layer));
    c.nonBlocking = true;  // accepted so
    return c;
  });
}

}  // namespace ferrowire::tls
