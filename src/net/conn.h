// One side of a relay: a TCP socket, optionally under a transport layer
// (TLS). Operations are non-blocking; readiness is awaited on the worker's
// event loop, so an idle connection holds no buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "net/loop.h"
#include "net/socket.h"

namespace ferrowire::net {

enum class Io {
  Done,       // `bytes` moved (at least one)
  WantRead,   // retry once the socket is readable
  WantWrite,  // retry once the socket is writable
  End,        // orderly end of stream from the peer
  Failed,     // error or reset; `err` holds errno when known
};

struct IoResult {
  Io status = Io::Done;
  size_t bytes = 0;
  int err = 0;
};

// A transport above the socket, such as TLS. The handshake, when there is
// one, happens inside the first read or write, unless its owner drove it
// to its end before (a listener that checks client certificates).
struct Layer {
  virtual ~Layer() = default;
  virtual IoResult read(int fd, std::span<char> buf) = 0;
  virtual IoResult write(int fd, std::span<const char> buf) = 0;
  // Announces the end of this side's sending (TLS close_notify).
  virtual IoResult shutdownWrite(int fd) = 0;
  // While a handshake with the peer has yet to finish: the time by which it
  // must. None once it has finished, or when no deadline applies.
  virtual std::optional<std::chrono::steady_clock::time_point> handshakeDeadline() const {
    return std::nullopt;
  }
  // Whether the peer still owes bytes before any payload can flow, so that
  // its end of stream leaves nothing to relay.
  virtual bool handshaking() const { return false; }
  // Whether the last read took all the socket had then and the layer holds
  // nothing more, so that only new bytes can follow (false when unsure).
  virtual bool drained() const { return false; }
  // Whether the last call read from the socket. A write or an end that had
  // to (a handshake finishing inside it, a key update) may have taken the
  // peer's next records along, where no readiness event tells of them.
  virtual bool tookInput() const { return false; }
  // For the connection line: the negotiated parameters ("TLSv1.3,
  // TLS_AES_128_GCM_SHA256, subject \"CN=x\""), empty before the handshake
  // has finished; and the reason the handshake failed, empty when it did not.
  virtual std::string details() const { return {}; }
  virtual std::string handshakeError() const { return {}; }
};

struct Conn {
  Socket sock;
  std::unique_ptr<Layer> layer;  // null: plain TCP
  Watch watch;  // after sock: the registration ends before the socket closes
  // Known to be in non-blocking mode (accepted or dialled here); otherwise
  // the relay makes sure before its first call.
  bool nonBlocking = false;

  explicit Conn(Socket s, std::unique_ptr<Layer> l = nullptr)
      : sock(std::move(s)), layer(std::move(l)) {}
  Conn(Conn&&) = default;
  Conn& operator=(Conn&& o) noexcept {
    watch = std::move(o.watch);  // first: ends this socket's registration
    sock = std::move(o.sock);
    layer = std::move(o.layer);
    nonBlocking = o.nonBlocking;
    return *this;
  }
  bool plain() const { return layer == nullptr; }
  int fd() const { return sock.get(); }
};

// The pending handshake deadline of `c` (see Layer); none for plain TCP.
std::optional<std::chrono::steady_clock::time_point> HandshakeDeadline(const Conn& c);

// Each of these three keeps the loop's view of the socket true: a WantRead
// or WantWrite clears the remembered readiness for that direction, and
// when a layer read the socket, the socket's pending read waits (another
// direction's) are woken, since what it took may be theirs.
//
// Reads what is available, up to buf.size() bytes.
IoResult ReadSome(Conn& c, std::span<char> buf);
// Writes as much of buf as the socket takes now.
IoResult WriteSome(Conn& c, std::span<const char> buf);
// Ends this side's sending: close_notify for a layer, then shutdown(SHUT_WR).
IoResult ShutdownWrite(Conn& c);
// Closes the socket; pending waits complete with ECANCELED.
void CloseConn(Conn& c);

// Waits on the worker's loop (see Loop::wait) for c's socket.
inline void WaitReady(Loop& loop, Conn& c, Readiness r, ReadyWait& op,
                      std::shared_ptr<void> hold) {
  loop.wait(c.watch, c.fd(), r, op, std::move(hold));
}

// Puts c's socket in non-blocking mode unless it is known to be.
void MakeNonBlocking(Conn& c);

// Plain socket calls, shared with layers that work on the raw descriptor.
IoResult RecvPlain(int fd, std::span<char> buf);
IoResult SendPlain(int fd, std::span<const char> buf);

}  // namespace ferrowire::net
