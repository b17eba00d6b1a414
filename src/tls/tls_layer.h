// TLS over a relay connection's socket: OpenSSL works on the descriptor
// itself (non-blocking), and its WANT_READ / WANT_WRITE become the relay's
// WantRead / WantWrite, so the worker's loop drives the handshake and the
// records. The handshake happens inside the first read or write, unless
// handshake() drives it first.
#pragma once

#include <memory>
#include <string>

#include "base/ssl_ptr.h"
#include "net/conn.h"

namespace ferrowire::tls {

// Records that fit one TCP segment while a connection starts, the way
// dynamic record sizing does; after kSmallRecordBytes, full-size records.
inline constexpr size_t kSmallRecord = 1369;
inline constexpr size_t kSmallRecordBytes = 128 * 1024;

class TlsLayer final : public net::Layer {
 public:
  // `owner` keeps alive what the connection's callbacks point at (the
  // listener's settings, or the dial's state). `smallRecords`: dynamic
  // record sizing is on.
  TlsLayer(SslPtr ssl, std::shared_ptr<void> owner, bool smallRecords);
  // The socket's BIO calls back into this object: it stays where it is.
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  net::IoResult read(int fd, std::span<char> buf) override;
  net::IoResult write(int fd, std::span<const char> buf) override;
  net::IoResult shutdownWrite(int fd) override;
  std::optional<std::chrono::steady_clock::time_point> handshakeDeadline() const override;
  bool handshaking() const override;

  // Drives the handshake on without moving payload: Done once it has
  // finished (at once when it had), WantRead / WantWrite to go on when the
  // socket is ready, Failed (its reason kept, as for read) or End when it
  // cannot finish. A socket guard that refuses the connection once the
  // handshake is over refuses it here, as the first read would.
  net::IoResult handshake();

  // The handshake must have finished by `at` (listeners set this).
  void setHandshakeDeadline(std::chrono::steady_clock::time_point at) { handshakeBy_ = at; }

  std::string details() const override;
  // The connection's TLS object, for looking at (its context, its session).
  SSL* ssl() const { return ssl_.get(); }
  std::string handshakeError() const override { return handshakeError_; }

  // The reason given when our own check rejects the peer's certificate
  // (the pinning check), instead of the generic "certificate rejected".
  void setRejectText(std::string_view text) { rejectText_ = text; }

  // Called before each read(2) and write(2) of the socket with OpenSSL's
  // BIO callback arguments; its result stands in for the call's.
  using SocketGuard = long (*)(SSL* ssl, int oper, const char* data, size_t len, long ret);
  void setSocketGuard(SocketGuard guard) { guard_ = guard; }

  bool drained() const override;
  bool tookInput() const override { return tookInput_; }

 private:
  // Maps a failed call; a failure during the handshake keeps its reason.
  net::IoResult failed(int ret);
  static long onSocket(BIO* bio, int oper, const char* data, size_t len, int argi, long argl, int ret,
                       size_t* processed);

  std::shared_ptr<void> owner_;  // outlives ssl_ (members end in reverse order)
  SslPtr ssl_;
  std::optional<std::chrono::steady_clock::time_point> handshakeBy_;
  size_t sent_ = 0;
  bool smallRecords_;
  std::string_view rejectText_;
  std::string handshakeError_;
  SocketGuard guard_ = nullptr;
  bool shortRead_ = false;  // a read(2) of the current read() came back short
  bool tookInput_ = false;  // the current call read bytes from the socket
};

// "TLSv1.3, TLS_AES_128_GCM_SHA256" and, when the peer sent a certificate,
// ", subject \"CN=x,O=y\"" (RFC 2253 form); empty before the handshake.
std::string TlsDetails(SSL* ssl);

// Creates the SSL object of a connection on `ctx` with the modes every
// relayed TLS connection uses, attached to descriptor `fd`. Null on error.
SslPtr NewSsl(SSL_CTX* ctx, int fd);

// The result of a failed SSL call `ret` on `ssl`, as a relay status.
net::IoResult MapSslResult(SSL* ssl, int ret);

// A readable text for a failed handshake on `ssl` whose last call returned
// `ret` (verification results, alerts, OpenSSL's reason, socket errors).
// `serverName` is the name the certificate was checked against.
std::string HandshakeErrorText(SSL* ssl, int ret, const std::string& serverName);

}  // namespace ferrowire::tls
