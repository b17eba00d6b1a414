#include "net/relay.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>


namespace ferrowire::net {

namespace {

// One splice fills the pipe at most (kLargePipe, or 64 KiB for a pipe
// that could not be enlarged).
constexpr size_t kSpliceChunk = kLargePipe;
// Steps one direction may take before letting other connections run.
constexpr int kBudget = 16;
// Bytes a copying direction may move in one turn: its steps move from one
// TLS record up to kCopyBufferSize each.
constexpr uint64_t kCopyTurnBytes = 256 * 1024;
// A splice that moves less than this goes back to recv/send: for small
// messages two copies cost less than the pipe, and the syscall count is the
// same.
constexpr size_t kSpliceAtLeast = 16 * 1024;

enum class Step { Again, Waiting, Ended, Failed };

// How a direction moves its bytes.
enum class Mode {
  CopyOnly,  // through user space for good: a layer is involved or splice was refused
  Copy,      // through user space until a read shows bulk
  Splice,    // bulk seen: through a pipe until a splice moves little
};


struct Direction {
  Conn* src = nullptr;
  Conn* dst = nullptr;
  Pipe pipe;                  // borrowed while bytes are in it
  size_t inPipe = 0;
  std::unique_ptr<char[]> buf;  // borrowed while bytes are in it
  size_t off = 0;
  size_t len = 0;
  Mode mode = Mode::CopyOnly;
  bool ended = false;
  bool readWait = false;      // the pending wait is for the source's bytes
  // Woken for the source with no end hidden, and the loop has not looked
  // for events since: a short read took all there was.
  bool shortDrains = false;
  uint64_t delivered = 0;     // bytes written to the destination
};

}  // namespace

std::chrono::milliseconds HalfClosedIdleLimit() {
  static const std::chrono::milliseconds limit = [] {
    constexpr std::chrono::milliseconds kDefault = std::chrono::seconds(60);
    // Tests shorten it so that they need not wait a minute; it never grows.
    const char* text = std::getenv("FERROWIRE_TEST_HALF_CLOSED_IDLE_MS");
    if (text == nullptr || *text == '\0') return kDefault;
    char* end = nullptr;
    long long ms = std::strtoll(text, &end, 10);
    if (*end != '\0' || ms <= 0 || ms > kDefault.count()) return kDefault;
    return std::chrono::milliseconds(ms);
  }();
  return limit;
}

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Worker& w, Conn client, Conn backend, RelayDone done)
      : w_(w), client_(std::move(client)), backend_(std::move(backend)), done_(std::move(done)),
        waits_{{&Session::onReady, this, 0}, {&Session::onReady, this, 1}} {
    // Direction 0 carries the client's bytes to the backend, 1 the replies.
    dirs_[0].src = &client_;
    dirs_[0].dst = &backend_;
    dirs_[1].src = &backend_;
    dirs_[1].dst = &client_;
    // splice(2) and the layers' reads and writes block on a blocking socket.
    MakeNonBlocking(client_);
    MakeNonBlocking(backend_);
    Mode mode = client_.plain() && backend_.plain() ? Mode::Copy : Mode::CopyOnly;
    dirs_[0].mode = dirs_[1].mode = mode;
  }

  ~Session() { closeAll(); }

  void start() {
    // A client's handshake has its deadline, counted from its connection.
    if (HandshakeDeadline(client_)) armTimer();
    // Bytes may already be waiting (the client spoke while the backend was
    // dialled), and a layer may have a handshake to begin, so try at once.
    pump(0);
    if (!closed_) pump(1);
  }

 private:
  void wait(int di, Conn& c, Readiness r) {
    Direction& d = dirs_[di];
    // A direction that waits for its source with nothing in flight holds
    // no pipe: an idle connection keeps its two sockets only.
    d.readWait = r == Readiness::Read && &c == d.src;
    if (d.readWait && d.inPipe == 0) releasePipe(d);
    WaitReady(w_.loop, c, r, waits_[di], shared_from_this());
  }

  // The next time the connection must be looked at: the client's pending
  // handshake deadline, and once a direction has ended, the silence allowed
  // to the other one.
  std::optional<Clock::time_point> nextDeadline() const {
    std::optional<Clock::time_point> at = HandshakeDeadline(client_);
    if (halfClosed_) {
      Clock::time_point idle = lastMove_ + HalfClosedIdleLimit();
      if (!at || idle < *at) at = idle;
    }
    return at;
  }

  void armTimer() {
    std::optional<Clock::time_point> at = nextDeadline();
    if (!at) {
      timer_.cancel();
      return;
    }
    timer_.arm(w_.loop, *at);
  }

  static void onTimer(void* ctx, int) {
    auto* self = static_cast<Session*>(ctx);
    if (!self->closed_) self->checkDeadlines();
  }

  void checkDeadlines() {
    auto now = Clock::now();
    std::optional<Clock::time_point> hs = HandshakeDeadline(client_);
    bool handshakeLate = hs && now >= *hs;
    bool silent = halfClosed_ && now - lastMove_ >= HalfClosedIdleLimit();
    if (handshakeLate || silent) {
      end_ = RelayEnd::TimedOut;
      closeAll();
      return;
    }
    armTimer();
  }

  static void onReady(void* ctx, int di, int err) {
    auto* self = static_cast<Session*>(ctx);
    if (self->closed_) return;
    if (err != 0) {
      self->closeAll();
      return;
    }
    Direction& d = self->dirs_[di];
    d.shortDrains = d.readWait && !self->waits_[di].mayHideEnd();
    self->pump(di);
  }

  // Moves direction `di` on until it waits, ends or fails, or has had its
  // turn (kBudget steps, or kCopyTurnBytes while copying); then lets the
  // worker's other connections run before it goes on.
  void pump(int di) {
    Direction& d = dirs_[di];
    const uint64_t start = d.delivered;
    for (int round = 0; round < kBudget; ++round) {
      if (d.mode != Mode::Splice && d.delivered - start >= kCopyTurnBytes) break;
      Step step = d.mode == Mode::CopyOnly ? copyStep(di) : spliceStep(di);
      switch (step) {
        case Step::Again:
          // Bytes moved (or nearly so): the remaining direction of a
          // half-closed connection is not silent.
          if (halfClosed_) lastMove_ = Clock::now();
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
    // What the wake-up said holds only until the loop looks for events
    // again: one that comes while this direction waits for nothing is not
    // handed to it.
    d.shortDrains = false;
    w_.loop.post([self = shared_from_this(), di] {
      if (!self->closed_) self->pump(di);
    });
  }

  void releasePipe(Direction& d) {
    if (!d.pipe) return;
    if (d.inPipe == 0) {
      w_.pipes.give(d.pipe);
      w_.armPipeTrim();
    } else {
      w_.pipes.destroy(d.pipe);
      d.inPipe = 0;
    }
  }

  // One step of a direction whose both sides are plain sockets: empties the
  // pipe into the destination, or, while splicing, fills it from the source;
  // otherwise a copyStep.
  Step spliceStep(int di) {
    Direction& d = dirs_[di];
    if (d.inPipe > 0) {
      ssize_t m = ::splice(d.pipe.readFd, nullptr, d.dst->fd(), nullptr, d.inPipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        d.inPipe -= static_cast<size_t>(m);
        d.delivered += static_cast<uint64_t>(m);
        // The next splice from the source tells whether more has come: a
        // short read does not prove it all, since an end of stream that
        // came with the last bytes raises no further readiness edge.
        return Step::Again;
      }
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        d.dst->watch.notReady(Readiness::Write);
        wait(di, *d.dst, Readiness::Write);
        return Step::Waiting;
      }
      if (m < 0 && errno == EINTR) return Step::Again;
      return Step::Failed;
    }
    if (d.mode != Mode::Splice) return copyStep(di);
    if (!d.pipe) {
      d.pipe = w_.pipes.take();
      if (!d.pipe) {  // out of descriptors for pipes: copy through a buffer
        d.mode = Mode::CopyOnly;
        return Step::Again;
      }
    }
    ssize_t n = ::splice(d.src->fd(), nullptr, d.pipe.writeFd, nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      d.inPipe = static_cast<size_t>(n);
      if (static_cast<size_t>(n) < kSpliceAtLeast) d.mode = Mode::Copy;
      return Step::Again;
    }
    int err = n == 0 ? 0 : errno;
    releasePipe(d);
    if (n == 0) return Step::Ended;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      d.src->watch.notReady(Readiness::Read);
      wait(di, *d.src, Readiness::Read);
      return Step::Waiting;
    }
    if (err == EINTR) return Step::Again;
    if (err == EINVAL || err == ENOSYS) {
      d.mode = Mode::CopyOnly;
      return Step::Again;
    }
    return Step::Failed;
  }

  // Keeps what the destination did not take in a borrowed buffer.
  void keep(Direction& d, const char* p, size_t n) {
    if (!d.buf) d.buf = w_.buffers.take();
    std::memcpy(d.buf.get(), p, n);
    d.off = 0;
    d.len = n;
  }

  // A call on `c` that moved nothing: waits for what it needs (a TLS layer
  // may need to read in order to write, or the reverse), or fails.
  Step stalled(int di, Conn& c, Io status) {
    switch (status) {
      case Io::WantRead:
        wait(di, c, Readiness::Read);
        return Step::Waiting;
      case Io::WantWrite:
        wait(di, c, Readiness::Write);
        return Step::Waiting;
      default:
        return Step::Failed;
    }
  }

  // One step through user space: writes what the destination did not take
  // last time, or reads what the source has and writes it on at once.
  Step copyStep(int di) {
    Direction& d = dirs_[di];
    if (d.len > d.off) {
      IoResult r = WriteSome(*d.dst, {d.buf.get() + d.off, d.len - d.off});
      if (r.status != Io::Done) return stalled(di, *d.dst, r.status);
      d.off += r.bytes;
      d.delivered += r.bytes;
      if (d.off == d.len) {
        d.off = d.len = 0;
        w_.buffers.give(d.buf);
      }
      return Step::Again;
    }
    // Read into the worker's scratch buffer and pass it on at once; only
    // bytes the destination does not take go to a buffer of the connection.
    char* scratch = w_.scratch.get();
    IoResult r = ReadSome(*d.src, {scratch, kCopyBufferSize});
    if (r.status == Io::End) return Step::Ended;
    if (r.status != Io::Done) return stalled(di, *d.src, r.status);
    size_t n = r.bytes;
    bool full = n >= kSpliceAtLeast;  // a read this large: bulk, not messages
    IoResult w = WriteSome(*d.dst, {scratch, n});
    if (w.status != Io::Done) {
      if (w.status == Io::WantRead || w.status == Io::WantWrite) keep(d, scratch, n);
      return stalled(di, *d.dst, w.status);
    }
    d.delivered += w.bytes;
    if (w.bytes < n) {
      keep(d, scratch + w.bytes, n - w.bytes);
      return Step::Again;
    }
    // Bulk: plain sockets on both sides move it through a pipe from now on.
    if (full && d.mode == Mode::Copy) d.mode = Mode::Splice;
    if (n < kCopyBufferSize && d.shortDrains && (d.src->plain() || d.src->layer->drained())) {
      // Everything the wake-up reported has been read, and anything newer
      // raises a new edge: wait without a read that could only say EAGAIN.
      // (A layer may hold more than one read returns: it says when not.)
      if (halfClosed_) lastMove_ = Clock::now();
      wait(di, *d.src, Readiness::Read);
      return Step::Waiting;
    }
    // Read on until the source says it has nothing (see spliceStep).
    return Step::Again;
  }

  void onEnded(int di) {
    Direction& d = dirs_[di];
    d.ended = true;
    IoResult r = ShutdownWrite(*d.dst);
    if (r.status == Io::Failed) {
      closeAll();
      return;
    }
    if (dirs_[1 - di].ended) {
      end_ = RelayEnd::Closed;
      closeAll();
      return;
    }
    // The other direction may now fall silent for a limited time only.
    halfClosed_ = true;
    lastMove_ = Clock::now();
    armTimer();
  }

  // Reported before the sockets close, while the TLS details can still be
  // read.
  void report() {
    if (!done_) return;
    RelayDone done = std::move(done_);
    done(client_, backend_, RelayResult{end_, dirs_[0].delivered, dirs_[1].delivered});
  }

  void closeAll() {
    if (closed_) return;
    closed_ = true;
    report();
    for (Direction& d : dirs_) {
      releasePipe(d);
      w_.buffers.give(d.buf);
    }
    timer_.cancel();
    CloseConn(backend_);
    CloseConn(client_);
  }

  Worker& w_;
  Conn client_;
  Conn backend_;
  RelayDone done_;                 // empty unless someone wants the outcome
  RelayEnd end_ = RelayEnd::Reset;  // how the relay ends, when it does
  ReadyWait waits_[2];  // one readiness wait per direction
  Direction dirs_[2];
  Timer timer_{&Session::onTimer, this};  // armed while a deadline is pending
  Clock::time_point lastMove_{};
  bool halfClosed_ = false;
  bool closed_ = false;
};

}  // namespace

void pipeAndClose(Worker& w, Conn client, Conn backend, RelayDone done) {
  auto session = std::make_shared<Session>(w, std::move(client), std::move(backend), std::move(done));
  session->start();
}

}  // namespace ferrowire::net
