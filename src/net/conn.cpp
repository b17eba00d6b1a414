/*
 * Moves bytes over one connection without ever waiting for the socket. Reads and writes go through
 * the transport layer when there is one and straight to the socket calls otherwise, and both
 * report through the same result type. That result passes through Settle, which corrects the
 * loop's record of readiness before the caller decides whether to wait.
 */
#include "net/conn.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace ferrowire::net {

IoResult RecvPlain(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return {Io::Done, static_cast<size_t>(n), 0};
    if (n == 0) return {Io::End, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WantRead, 0, 0};
    return {Io::Failed, 0, errno};
  }
}

IoResult SendPlain(int fd, std::span<const char> buf) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, reported as Failed, instead of a
    // SIGPIPE that would end the process.
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return {Io::Done, static_cast<size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WantWrite, 0, 0};
    return {Io::Failed, 0, errno};
  }
}

std::optional<std::chrono::steady_clock::time_point> HandshakeDeadline(const Conn& c) {
  if (!c.layer) return std::nullopt;
  return c.layer->handshakeDeadline();
}

namespace {

// Tells the loop what the call `r` on c's socket learnt (see conn.h).
IoResult Settle(Conn& c, IoResult r) {
  if (r.status == Io::WantRead) c.watch.notReady(Readiness::Read);
  if (r.status == Io::WantWrite) c.watch.notReady(Readiness::Write);
  if (c.layer && c.layer->tookInput()) c.watch.wake(Readiness::Read);
  return r;
}

}  // namespace

IoResult ReadSome(Conn& c, std::span<char> buf) {
  return Settle(c, c.layer ? c.layer->read(c.fd(), buf) : RecvPlain(c.fd(), buf));
}

IoResult WriteSome(Conn& c, std::span<const char> buf) {
  return Settle(c, c.layer ? c.layer->write(c.fd(), buf) : SendPlain(c.fd(), buf));
}

IoResult ShutdownWrite(Conn& c) {
  IoResult r{};
  if (c.layer) r = Settle(c, c.layer->shutdownWrite(c.fd()));
  // The layer has not finished its announcement. Shutting the socket now would cut it off, so the
  // caller waits and calls again.
  if (r.status == Io::WantRead || r.status == Io::WantWrite) return r;
  // Runs even after the layer failed, but then the layer's own error is the one returned.
  if (::shutdown(c.fd(), SHUT_WR) != 0 && r.status == Io::Done) return {Io::Failed, 0, errno};
  return r;
}

void MakeNonBlocking(Conn& c) {
  if (c.nonBlocking || !c.sock.isOpen()) return;
  int flags = ::fcntl(c.fd(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(c.fd(), F_SETFL, flags | O_NONBLOCK);
  c.nonBlocking = true;
}

void CloseConn(Conn& c) {
  c.watch.reset();
  c.sock.close();
}

}  // namespace ferrowire::net
