// One load connection of fwbench: a TCP socket, with an OpenSSL client
// session on it when the load speaks TLS. The calls mirror recv/send on a
// non-blocking socket: a count, 0 at the end of the stream, kAgain when the
// socket has to become readable or writable first, kBroken on an error.
#pragma once

#include <netinet/in.h>

#include <openssl/ssl.h>
#include <sys/types.h>

#include <string>

namespace fwbench {

inline constexpr ssize_t kAgain = -1;
inline constexpr ssize_t kBroken = -2;

struct Link {
  int fd = -1;
  SSL* ssl = nullptr;
  bool wantWrite = false;  // the last kAgain waits for writability
};

// The client settings of every TLS load connection: TLS 1.3 only (or
// `maxVersion` "1.2"), the given suites / groups, full handshakes only (no
// session is kept or offered), no certificate check. Dies on a bad setting.
void SetupClientTls(const std::string& suites, const std::string& groups,
                    const std::string& maxVersion);
// Whether SetupClientTls ran: dialled links then speak TLS.
bool ClientTls();

// A connected link to 127.0.0.1:port (TCP_NODELAY, handshake done, socket
// left blocking). Dies on failure.
// Socket helpers shared by the load tool and the backends.
[[noreturn]] void Die(const char* what);
sockaddr_in Loopback(int port);
void NoDelay(int fd);
// A non-blocking listening socket on 127.0.0.1:port.
int ListenLoopback(int port);
// A new epoll instance watching `fd` for reading.
int EpollReading(int fd);

Link DialLink(int port);
ssize_t LinkRecv(Link& l, char* buf, size_t len);
ssize_t LinkSend(Link& l, const char* buf, size_t len);
// Sends everything, waiting with poll(2) when the socket is full.
bool LinkSendAll(Link& l, const char* buf, size_t len);
// Receives exactly len bytes, waiting with poll(2).
bool LinkRecvAll(Link& l, char* buf, size_t len);
// Sends close_notify when TLS (without waiting for the peer's) and closes.
void LinkClose(Link& l);

// A TLS session starting on the already connected (or connecting)
// non-blocking socket fd, for handshakes driven by the caller.
SSL* NewClientSsl(int fd);

// Serves 127.0.0.1:port over TLS with the certificate chain and key of the
// PEM files; same 'E' / 'S' protocol as the plain backend. Never returns.
int RunTlsBackend(int port, const std::string& certFile, const std::string& keyFile);

}  // namespace fwbench
