/*
 * Carries bytes both ways between a client and its backend until both directions have ended or
 * either one fails, then closes both connections. The two directions run independently on one
 * worker: a pump takes step after step, moving data through a kernel pipe with splice, or through
 * a user-space buffer when a connection has a layer or splice cannot be used. A step that cannot
 * go on arms a wait that restarts its pump. Pipes and buffers are borrowed from the worker's
 * pools.
 */
#include "tunnel/relay.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>

#include <asio/post.hpp>

namespace ferrowire::tunnel {

namespace {

// A pipe holds 64 KiB by default; one splice fills it at most.
constexpr size_t kSpliceChunk = 64 * 1024;
// Steps one direction may take before letting other connections run.
constexpr int kBudget = 16;

// Waiting promises that the step has already armed a wait; without one the direction would never
// be pumped again.
enum class Step { Again, Waiting, Ended, Failed };

// A direction reads from src only when its pipe and buffer are empty, so a slow dst holds back the
// reading and at most one chunk is in flight.
struct Direction {
  Conn* src = nullptr;
  Conn* dst = nullptr;
  Pipe pipe;                  // borrowed while bytes are in it
  size_t inPipe = 0;
  bool lastFull = false;      // the last fill took a whole chunk: more may wait
  std::unique_ptr<char[]> buf;  // borrowed while bytes are in it
  size_t off = 0;
  size_t len = 0;
  bool copy = false;          // no splice: a layer is involved or splice was refused
  bool ended = false;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Worker& w, Conn client, Conn backend)
      : w_(w), client_(std::move(client)), backend_(std::move(backend)) {
    // Direction 0 carries the client's bytes to the backend, 1 the replies.
    dirs_[0].src = &client_;
    dirs_[0].dst = &backend_;
    dirs_[1].src = &backend_;
    dirs_[1].dst = &client_;
    // Without non-blocking sockets a quiet peer would stall the worker's other connections instead
    // of giving EAGAIN.
    asio::error_code ignored;
    client_.sock.non_blocking(true, ignored);
    backend_.sock.non_blocking(true, ignored);
    bool splice = client_.plain() && backend_.plain();
    dirs_[0].copy = dirs_[1].copy = !splice;
  }

  ~Session() { closeAll(); }

  void start() {
    // Bytes may already be waiting (the client spoke while the backend was
    // dialled), and a layer may have a handshake to begin, so try at once.
    pump(0);
    // The first pump may already have failed and closed both connections.
    if (!closed_) pump(1);
  }

 private:
  // The handler's shared pointer keeps the session alive while it waits. A wait that completes
  // after closeAll finds closed_ set and touches nothing.
  void wait(int di, Conn& c, asio::socket_base::wait_type type) {
    c.sock.async_wait(type, [self = shared_from_this(), di](const asio::error_code& ec) {
      if (self->closed_) return;
      if (ec) {
        self->closeAll();
        return;
      }
      self->pump(di);
    });
  }

  // Filling and draining the pipe are separate rounds, so 16 rounds move at most 8 chunks, 512
  // KiB, before the pump is posted behind other work.
  void pump(int di) {
    Direction& d = dirs_[di];
    for (int round = 0; round < kBudget; ++round) {
      Step step = d.copy ? copyStep(di) : spliceStep(di);
      switch (step) {
        case Step::Again:
          continue;
        case Step::Waiting:
          return;
        case Step::Ended:
          onEnded(di);
          return;
        case Step::Failed:
          closeAll();
          return;
      }
    }
    asio::post(w_.io, [self = shared_from_this(), di] {
      if (!self->closed_) self->pump(di);
    });
  }

  // A pipe with bytes left in it is destroyed, since the next borrower would otherwise send them
  // to its own peer.
  void releasePipe(Direction& d) {
    if (!d.pipe) return;
    if (d.inPipe == 0) {
      w_.pipes.give(d.pipe);
    } else {
      DestroyPipe(d.pipe);
      d.inPipe = 0;
    }
  }

  Step spliceStep(int di) {
    Direction& d = dirs_[di];
    if (d.inPipe > 0) {
      ssize_t m = ::splice(d.pipe.readFd, nullptr, d.dst->fd(), nullptr, d.inPipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        d.inPipe -= static_cast<size_t>(m);
        // After a fill of 65536 bytes the source is tried again at once; after one of 1000 the
        // pipe goes back and the direction waits.
        if (d.inPipe > 0 || d.lastFull) return Step::Again;
        // The source most likely has nothing more: wait without a pipe.
        releasePipe(d);
        wait(di, *d.src, asio::socket_base::wait_read);
        return Step::Waiting;
      }
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait(di, *d.dst, asio::socket_base::wait_write);
        return Step::Waiting;
      }
      if (m < 0 && errno == EINTR) return Step::Again;
      return Step::Failed;
    }
    if (!d.pipe) {
      d.pipe = w_.pipes.take();
      if (!d.pipe) {  // out of descriptors for pipes: copy through a buffer
        d.copy = true;
        return Step::Again;
      }
    }
    ssize_t n = ::splice(d.src->fd(), nullptr, d.pipe.writeFd, nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      d.inPipe = static_cast<size_t>(n);
      d.lastFull = static_cast<size_t>(n) == kSpliceChunk;
      return Step::Again;
    }
    // Saved first because releasePipe may change errno.
    int err = n == 0 ? 0 : errno;
    releasePipe(d);
    if (n == 0) return Step::Ended;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      wait(di, *d.src, asio::socket_base::wait_read);
      return Step::Waiting;
    }
    if (err == EINTR) return Step::Again;
    // The pipe is empty here, so switching this direction to copying loses no bytes.
    if (err == EINVAL || err == ENOSYS) {
      d.copy = true;
      return Step::Again;
    }
    return Step::Failed;
  }

  Step copyStep(int di) {
    Direction& d = dirs_[di];
    if (d.len > d.off) {
      IoResult r = WriteSome(*d.dst, {d.buf.get() + d.off, d.len - d.off});
      switch (r.status) {
        case Io::Done:
          d.off += r.bytes;
          if (d.off == d.len) {
            d.off = d.len = 0;
            w_.buffers.give(d.buf);
          }
          return Step::Again;
        case Io::WantWrite:
          wait(di, *d.dst, asio::socket_base::wait_write);
          return Step::Waiting;
        case Io::WantRead:
          wait(di, *d.dst, asio::socket_base::wait_read);
          return Step::Waiting;
        case Io::End:
        case Io::Failed:
          return Step::Failed;
      }
    }
    if (!d.buf) d.buf = w_.buffers.take();
    IoResult r = ReadSome(*d.src, {d.buf.get(), kCopyBufferSize});
    if (r.status == Io::Done) {
      d.off = 0;
      d.len = r.bytes;
      return Step::Again;
    }
    // Given back before waiting, so an idle connection holds no buffer.
    w_.buffers.give(d.buf);
    switch (r.status) {
      case Io::WantRead:
        wait(di, *d.src, asio::socket_base::wait_read);
        return Step::Waiting;
      case Io::WantWrite:
        wait(di, *d.src, asio::socket_base::wait_write);
        return Step::Waiting;
      case Io::End:
        return Step::Ended;
      default:
        return Step::Failed;
    }
  }

  // Reached only once everything read has been written. Passing the end on as a write shutdown
  // lets the opposite direction finish its replies.
  void onEnded(int di) {
    Direction& d = dirs_[di];
    d.ended = true;
    IoResult r = ShutdownWrite(*d.dst);
    if (r.status == Io::Failed) {
      closeAll();
      return;
    }
    if (dirs_[1 - di].ended) closeAll();
  }

  void closeAll() {
    if (closed_) return;
    closed_ = true;
    for (Direction& d : dirs_) {
      releasePipe(d);
      w_.buffers.give(d.buf);
    }
    CloseConn(backend_);
    CloseConn(client_);
  }

  Worker& w_;
  Conn client_;
  Conn backend_;
  Direction dirs_[2];
  bool closed_ = false;
};

}  // namespace

// Once this returns, only armed waits and posted pumps own the session.
void pipeAndClose(Worker& w, Conn client, Conn backend) {
  auto session = std::make_shared<Session>(w, std::move(client), std::move(backend));
  session->start();
}

}  // namespace ferrowire::tunnel
