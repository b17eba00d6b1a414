#include "tls/tls_layer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "console/format.h"
#include "net/address.h"

namespace ferrowire::tls {

using net::Io;
using net::IoResult;


TlsLayer::TlsLayer(SslPtr ssl, std::shared_ptr<void> owner, bool smallRecords)
    : owner_(std::move(owner)), ssl_(std::move(ssl)), smallRecords_(smallRecords) {
  // The descriptor's one BIO serves reads and writes.
  if (BIO* bio = ssl_ ? SSL_get_rbio(ssl_.get()) : nullptr) {
    BIO_set_callback_ex(bio, onSocket);
    BIO_set_callback_arg(bio, reinterpret_cast<char*>(this));
  }
}

long TlsLayer::onSocket(BIO* bio, int oper, const char* data, size_t len, int, long, int ret,
                        size_t* processed) {
  auto* self = reinterpret_cast<TlsLayer*>(BIO_get_callback_arg(bio));
  if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed != nullptr && *processed > 0) {
    self->tookInput_ = true;
    if (*processed < len) self->shortRead_ = true;
  }
  if ((oper == BIO_CB_READ || oper == BIO_CB_WRITE) && self->guard_ != nullptr) {
    return self->guard_(self->ssl_.get(), oper, data, len, ret);
  }
  return ret;
}

// A short read(2) during the last read() took what the socket had, and
// OpenSSL holds no further bytes, neither a record nor part of one (read
// ahead would hide them otherwise).
bool TlsLayer::drained() const { return shortRead_ && SSL_has_pending(ssl_.get()) == 0; }

SslPtr NewSsl(SSL_CTX* ctx, int fd) {
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return ssl;
  // Idle connections give their record buffers back; the relay may retry a
  // write from a moved buffer and takes partial writes.
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes its socket at a record boundary without close_notify
  // has ended its stream, as most TLS stacks take it.
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Read whole records (and what follows them) in one read(2) instead of a
  // header read and a body read; the relay reads until WANT_READ anyway.
  SSL_set_read_ahead(ssl.get(), 1);
  if (SSL_set_fd(ssl.get(), fd) != 1) ssl.reset();
  return ssl;
}

IoResult MapSslResult(SSL* ssl, int ret) {
  int err = SSL_get_error(ssl, ret);
  int saved = errno;
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return {Io::WantRead, 0, 0};
    case SSL_ERROR_WANT_WRITE:
      return {Io::WantWrite, 0, 0};
    case SSL_ERROR_ZERO_RETURN:
      return {Io::End, 0, 0};
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      return {Io::Failed, 0, saved == 0 ? ECONNRESET : saved};
    default:
      ERR_clear_error();
      return {Io::Failed, 0, EPROTO};
  }
}

IoResult TlsLayer::read(int, std::span<char> buf) {
  ERR_clear_error();
  shortRead_ = false;
  tookInput_ = false;
  size_t n = 0;
  int ret = SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n);
  if (ret == 1) return {Io::Done, n, 0};
  return failed(ret);
}

IoResult TlsLayer::handshake() {
  SSL* s = ssl_.get();
  if (SSL_is_init_finished(s)) return {Io::Done, 0, 0};
  ERR_clear_error();
  shortRead_ = false;
  int ret = SSL_do_handshake(s);
  if (ret != 1) return failed(ret);
  if (guard_ != nullptr && guard_(s, BIO_CB_READ, nullptr, 0, 1) < 0) {
    handshakeError_ = rejectText_.empty() ? std::string("tls: handshake failure") : std::string(rejectText_);
    return {Io::Failed, 0, EPROTO};
  }
  return {Io::Done, 0, 0};
}

IoResult TlsLayer::write(int, std::span<const char> buf) {
  // Every record the socket takes now, each with its own write(2): partial
  // writes make SSL_write_ex return after each record, and here a larger
  // write costs the kernel more per byte, not less.
  ERR_clear_error();
  tookInput_ = false;
  size_t total = 0;
  while (total < buf.size()) {
    size_t len = buf.size() - total;
    if (smallRecords_ && sent_ < kSmallRecordBytes) len = std::min(len, kSmallRecord);
    size_t n = 0;
    int ret = SSL_write_ex(ssl_.get(), buf.data() + total, len, &n);
    if (ret != 1) {
      // What was written counts; the failure meets the next call again
      // (OpenSSL keeps the unwritten record until then).
      if (total > 0) break;
      return failed(ret);
    }
    sent_ += n;
    total += n;
  }
  return {Io::Done, total, 0};
}

IoResult TlsLayer::failed(int ret) {
  SSL* s = ssl_.get();
  int saved = errno;
  int kind = SSL_get_error(s, ret);
  bool broken = kind == SSL_ERROR_SSL || kind == SSL_ERROR_SYSCALL;
  if (!broken || SSL_is_init_finished(s) || !handshakeError_.empty()) {
    errno = saved;
    return MapSslResult(s, ret);
  }
  // The same result as MapSslResult, the reason kept first.
  int err = kind == SSL_ERROR_SSL ? EPROTO : saved == 0 ? ECONNRESET : saved;
  if (!rejectText_.empty() && SSL_get_verify_result(s) == X509_V_ERR_CERT_REJECTED) {
    handshakeError_ = rejectText_;
  } else {
    errno = saved;
    handshakeError_ = HandshakeErrorText(s, ret, "");
  }
  ERR_clear_error();
  return {Io::Failed, 0, err};
}

std::string TlsLayer::details() const { return TlsDetails(ssl_.get()); }

std::string TlsDetails(SSL* ssl) {
  if (ssl == nullptr || !SSL_is_init_finished(ssl)) return {};
  std::string out = SSL_get_version(ssl);
  out += ", ";
  out += SSL_get_cipher_name(ssl);
  if (X509* peer = SSL_get0_peer_certificate(ssl)) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio != nullptr) {
      X509_NAME_print_ex(bio, X509_get_subject_name(peer), 0, XN_FLAG_RFC2253);
      char* data = nullptr;
      long len = BIO_get_mem_data(bio, &data);
      std::string_view subject(data, len > 0 ? static_cast<size_t>(len) : 0);
      // A certificate may carry a name of any length; a log line does not.
      constexpr size_t kMaxSubject = 1024;
      std::string cut(subject.substr(0, kMaxSubject));
      if (subject.size() > kMaxSubject) cut += "...";
      out += ", subject " + console::Quote(cut);
      BIO_free(bio);
    }
  }
  return out;
}

IoResult TlsLayer::shutdownWrite(int) {
  // Before the handshake has finished there is no stream to end in TLS.
  tookInput_ = false;
  if (!SSL_is_init_finished(ssl_.get())) return {Io::Done, 0, 0};
  ERR_clear_error();
  int ret = SSL_shutdown(ssl_.get());
  if (ret >= 0) return {Io::Done, 0, 0};
  IoResult r = MapSslResult(ssl_.get(), ret);
  // close_notify that does not fit the socket now is given up on: the
  // socket's own end of stream follows anyway.
  if (r.status == Io::WantRead || r.status == Io::WantWrite) return {Io::Done, 0, 0};
  return r;
}

bool TlsLayer::handshaking() const { return !SSL_is_init_finished(ssl_.get()); }

std::optional<std::chrono::steady_clock::time_point> TlsLayer::handshakeDeadline() const {
  if (!handshakeBy_ || !handshaking()) return std::nullopt;
  return handshakeBy_;
}

std::string HandshakeErrorText(SSL* ssl, int ret, const std::string& serverName) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK && SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
    switch (verify) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        ERR_clear_error();
        return std::string("x509: certificate signed by unknown authority (") +
               X509_verify_cert_error_string(verify) + ")";
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        ERR_clear_error();
        return "x509: certificate is not valid for " + serverName;
      default:
        ERR_clear_error();
        return std::string("x509: ") + X509_verify_cert_error_string(verify);
    }
  }
  int err = SSL_get_error(ssl, ret);
  int saved = errno;
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  // A peer that closes mid-handshake reads as a clean end of stream, since
  // unexpected EOFs are taken as one (see NewSsl).
  if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SSL && e == 0)) {
    if (saved != 0 && e == 0) return "tls: handshake: " + net::ErrnoText(saved);
    if (e == 0) return "tls: handshake: connection closed by peer (EOF)";
  }
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    std::string text = reason ? reason : "handshake failure";
    if (text.rfind("sslv3 alert ", 0) == 0) return "remote error: tls: " + text.substr(12);
    if (text.rfind("tlsv1 alert ", 0) == 0) return "remote error: tls: " + text.substr(12);
    if (text.rfind("tlsv13 alert ", 0) == 0) return "remote error: tls: " + text.substr(13);
    return "tls: " + text;
  }
  return "tls: handshake failure";
}

}  // namespace ferrowire::tls
