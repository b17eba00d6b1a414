/*
 * Gives plain TCP and TLS connections one set of calls, so the scenarios need not care which they
 * use. LinkSend and LinkRecv go through OpenSSL when ssl is set and straight to the socket
 * otherwise; LinkSendAll and LinkRecvAll repeat them and poll on kAgain. The client context is
 * shared by the links, and SetupClientTls must create it before the first dial for TLS to be used.
 * RunTlsBackend has a server context of its own and drives its accepted connections through the
 * same send and receive calls from one edge-triggered epoll loop.
 */
#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace fwbench {

namespace {

// Null means the load speaks plain TCP. SetupClientTls sets it once at startup, and it is kept
// until the process ends.
SSL_CTX* clientCtx = nullptr;

[[noreturn]] void die(const char* what) { fwbench::Die(what); }
sockaddr_in loopback(int port) { return fwbench::Loopback(port); }
void noDelay(int fd) { fwbench::NoDelay(fd); }

// SSL result to the recv/send convention.
ssize_t mapSsl(Link& l, int ret, size_t n) {
  // The _ex calls return 1 on success and give the byte count separately, so n means something
  // only here.
  if (ret == 1) return static_cast<ssize_t>(n);
  switch (SSL_get_error(l.ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      // OpenSSL may have to read in order to write, and the other way round. The direction is
      // therefore taken from its answer, not from the call that was made.
      l.wantWrite = false;
      return kAgain;
    case SSL_ERROR_WANT_WRITE:
      l.wantWrite = true;
      return kAgain;
    // The peer has ended the TLS session. With SSL_OP_IGNORE_UNEXPECTED_EOF, a TCP close without
    // close_notify arrives here too.
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    default:
      // The error queue belongs to the thread, not to the session. Entries left behind could make
      // SSL_get_error misjudge a later call on another connection.
      ERR_clear_error();
      return kBroken;
  }
}

// Waits up to 10 seconds for the direction the last kAgain asked for. Both a timeout and a poll
// error give false, which the callers treat as a failed transfer.
bool waitFor(Link& l) {
  pollfd p{l.fd, static_cast<short>(l.wantWrite ? POLLOUT : POLLIN), 0};
  return ::poll(&p, 1, 10000) > 0;
}

}  // namespace

void SetupClientTls(const std::string& suites, const std::string& groups,
                    const std::string& maxVersion) {
  clientCtx = SSL_CTX_new(TLS_client_method());
  if (!clientCtx) die("SSL_CTX_new");
  // Anything other than "1.2" selects TLS 1.3. Minimum and maximum are set to the same version, so
  // nothing else can be negotiated.
  int top = maxVersion == "1.2" ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(clientCtx, top);
  SSL_CTX_set_max_proto_version(clientCtx, top);
  // OpenSSL keeps the TLS 1.3 suites apart from the older cipher list. With 1.2 the suites
  // argument is not used and a fixed AES-128-GCM list applies.
  if (top == TLS1_3_VERSION) {
    if (SSL_CTX_set_ciphersuites(clientCtx, suites.c_str()) != 1) die("ciphersuites");
  } else if (SSL_CTX_set_cipher_list(clientCtx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256") != 1) {
    die("cipher list");
  }
  if (!groups.empty() && SSL_CTX_set1_groups_list(clientCtx, groups.c_str()) != 1) die("groups");
  // Every connection makes a full handshake.
  SSL_CTX_set_session_cache_mode(clientCtx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(clientCtx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write_ex report progress record by record, as send does. The moving
  // buffer mode allows a retry from a different address as long as the data is the same.
  SSL_CTX_set_mode(clientCtx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(clientCtx, SSL_VERIFY_NONE, nullptr);
}

bool ClientTls() { return clientCtx != nullptr; }

SSL* NewClientSsl(int fd) {
  SSL* ssl = SSL_new(clientCtx);
  if (!ssl) die("SSL_new");
  SSL_set_fd(ssl, fd);
  // Sets the client role up front, which SSL_do_handshake needs to know which side it plays.
  SSL_set_connect_state(ssl);
  return ssl;
}

Link DialLink(int port) {
  Link l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) die("socket");
  sockaddr_in a = loopback(port);
  // The socket is still blocking, so connect and the handshake below each finish or fail within
  // their call.
  if (::connect(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
  noDelay(l.fd);
  if (clientCtx) {
    l.ssl = NewClientSsl(l.fd);
    if (SSL_connect(l.ssl) != 1) die("TLS handshake");
  }
  return l;
}

ssize_t LinkRecv(Link& l, char* buf, size_t len) {
  if (l.ssl) {
    size_t n = 0;
    int ret = SSL_read_ex(l.ssl, buf, len, &n);
    // On a TLS link the socket's own mode decides whether this blocks, and DialLink leaves it
    // blocking. That is why bulk and rr switch their sockets before they enter an epoll loop.
    return mapSsl(l, ret, n);
  }
  for (;;) {
    // MSG_DONTWAIT gives kAgain even on a blocking socket, so plain links behave the same before
    // and after the switch.
    ssize_t r = ::recv(l.fd, buf, len, MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    l.wantWrite = false;
    return errno == EAGAIN ? kAgain : kBroken;
  }
}

ssize_t LinkSend(Link& l, const char* buf, size_t len) {
  if (l.ssl) {
    size_t n = 0;
    int ret = SSL_write_ex(l.ssl, buf, len, &n);
    return mapSsl(l, ret, n);
  }
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error result instead of a SIGPIPE.
    ssize_t r = ::send(l.fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    l.wantWrite = true;
    return errno == EAGAIN ? kAgain : kBroken;
  }
}

bool LinkSendAll(Link& l, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t w = LinkSend(l, buf, len);
    // Nothing was taken, so buf and len stay as they are and the same bytes are offered again
    // after the wait.
    if (w == kAgain) {
      if (!waitFor(l)) return false;
      continue;
    }
    if (w <= 0) return false;
    buf += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

bool LinkRecvAll(Link& l, char* buf, size_t len) {
  while (len > 0) {
    ssize_t r = LinkRecv(l, buf, len);
    if (r == kAgain) {
      if (!waitFor(l)) return false;
      continue;
    }
    // The end of the stream before len bytes counts as failure, just like an error.
    if (r <= 0) return false;
    buf += r;
    len -= static_cast<size_t>(r);
  }
  return true;
}

void LinkClose(Link& l) {
  if (l.ssl) {
    SSL_shutdown(l.ssl);
    // Freeing the session leaves the descriptor open, since SSL_set_fd does not hand over its
    // ownership; it is closed separately below.
    SSL_free(l.ssl);
    ERR_clear_error();
    l.ssl = nullptr;
  }
  if (l.fd >= 0) ::close(l.fd);
  // Resetting fd and ssl makes a second close of the same Link do nothing.
  l.fd = -1;
}

// ---- TLS backend -----------------------------------------------------------

int RunTlsBackend(int port, const std::string& certFile, const std::string& keyFile) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    die("server certificate");
  }
  // Whoever dials this backend gets AES-128-GCM, whatever it prefers.
  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The moving buffer mode is needed for the echo queue: appending to out or erasing from it may
  // move its bytes between a refused write and the retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

  int lfd = fwbench::ListenLoopback(port);
  int ep = fwbench::EpollReading(lfd);

  struct Conn {
    Link link;
    bool ready = false;  // handshake done
    char mode = 0;
    std::string out;
  };
  std::unordered_map<int, Conn> conns;
  static char stream[16 * 1024];
  std::memset(stream, 'x', sizeof stream);
  std::vector<char> buf(64 * 1024);
  std::vector<epoll_event> events(512);

  // Moves the connection on until its socket has nothing more to give or
  // take; false when it is done with.
  auto drive = [&](Conn& c) -> bool {
    if (!c.ready) {
      int r = SSL_do_handshake(c.link.ssl);
      // A handshake that only has to wait keeps the connection; whatever else it returns ends it.
      if (r != 1) return mapSsl(c.link, r, 0) == kAgain;
      c.ready = true;
    }
    // Edge-triggered epoll reports a change once, so stopping while the socket could still give or
    // take data might leave the connection waiting for good. The loop repeats until a whole pass
    // moves nothing.
    for (;;) {
      bool moved = false;
      // Sends older echo bytes before reading more. Bytes the read loop adds to out count as
      // movement, so another pass comes round to send them.
      while (!c.out.empty()) {
        ssize_t w = LinkSend(c.link, c.out.data(), c.out.size());
        if (w == kAgain) break;
        if (w <= 0) return false;
        c.out.erase(0, static_cast<size_t>(w));
        moved = true;
      }
      for (;;) {
        ssize_t r = LinkRecv(c.link, buf.data(), buf.size());
        if (r == kAgain) break;
        if (r <= 0) return false;
        moved = true;
        const char* p = buf.data();
        size_t len = static_cast<size_t>(r);
        // The mode byte is taken off the first data, so for "Ex" only the 'x' reaches out.
        if (c.mode == 0) {
          c.mode = *p++;
          --len;
        }
        if (c.mode == 'E') c.out.append(p, len);
      }
      if (c.mode == 'S') {
        for (;;) {
          ssize_t w = LinkSend(c.link, stream, sizeof stream);
          if (w == kAgain) break;
          if (w <= 0) return false;
          moved = true;
        }
      }
      if (!moved) return true;
    }
  };

  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          noDelay(c);
          Conn& conn = conns[c];
          conn.link.fd = c;
          conn.link.ssl = SSL_new(ctx);
          SSL_set_fd(conn.link.ssl, c);
          SSL_set_accept_state(conn.link.ssl);
          // Both directions are registered once and left alone; with EPOLLET a constantly writable
          // socket does not keep waking the loop.
          epoll_event e{EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      if (!drive(it->second)) {
        SSL_free(it->second.link.ssl);
        ERR_clear_error();
        ::close(fd);
        conns.erase(it);
      }
    }
  }
}

void Die(const char* what) {
  // With errno at 0, as it may be after a pure OpenSSL failure, the text is just "failed"; the
  // OpenSSL queue printed next gives the details.
  std::fprintf(stderr, "fwbench: %s: %s\n", what, errno ? std::strerror(errno) : "failed");
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

void NoDelay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int ListenLoopback(int port) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Lets a restarted backend bind its port again while connections of the previous run are still
  // in TIME_WAIT.
  int on = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(port);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind");
  if (::listen(lfd, 4096) != 0) Die("listen");
  return lfd;
}

int EpollReading(int fd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = fd}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  return ep;
}

}  // namespace fwbench
