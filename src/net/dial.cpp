/*
 * Opens a TCP connection to a backend on the worker's event loop. An address text is first parsed
 * into a target, then a dial operation either uses its literal IP or asks the worker's resolver,
 * and tries the resulting endpoints one after another until one connects. A single timer bounds
 * the lookup and all attempts together. Success, failure and timeout meet in one finishing step
 * that posts the result to the loop, while an abort ends the operation without a report.
 * Everything runs on the worker's thread, so the state needs no lock.
 */
#include "net/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "net/address.h"
#include "net/resolve.h"

namespace ferrowire::net {

namespace {

constexpr int kKeepAliveSeconds = 15;

// One running dial. It is kept alive by whatever it is waiting for: the hold of the socket wait,
// the lookup's callback or the posted report. The timer and the abort handle keep no reference.
// finished_ is set once, by finish() or abort(), and makes later events do nothing.
class DialOp : public std::enable_shared_from_this<DialOp> {
 public:
  DialOp(Worker& w, std::shared_ptr<const DialTarget> target, DialDone done)
      : w_(w), target_(std::move(target)), text_(target_->text), wait_(&DialOp::onWritable, this, 0),
        timer_(&DialOp::onTimeout, this), done_(std::move(done)) {}

  // Quietly, without calling `done`.
  void abort() {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    query_.cancel();
    closeSocket();
    // Releases what the callback captured now, and leaves a report that is already posted nothing
    // to call.
    done_ = DialDone{};
  }

  void start(DialLimit limit) {
    if (limit) {
      if (limit->count() <= 0) {
        finish(Fail("dial tcp " + text_ + ": i/o timeout"));
        return;
      }
      // Armed once and not again per address: with a limit of 5 s, a first address that uses up 4
      // s leaves 1 s for the rest.
      timer_.arm(w_.loop, DialDeadline(Clock::now(), *limit));
    }
    if (target_->error) return finish(Fail(*target_->error));
    if (target_->ip) {
      endpoints_.emplace_back(*target_->ip, target_->port);
      return connectNext();
    }
    lookUp(target_->host, target_->port);
  }

 private:
  // On the worker's own resolver, which runs many lookups at once; the
  // dial's timer covers the lookup.
  void lookUp(const std::string& host, uint16_t port) {
    auto resolver = w_.resolver.get();
    if (!resolver) {
      return finish(Fail("dial tcp: lookup " + host + ": " + resolver.error().text, resolver.error().code));
    }
    auto query = (*resolver)->resolve(host, port, [self = shared_from_this()](Result<Endpoints> r) {
      if (self->finished_) return;
      if (!r) return self->finish(Fail("dial tcp: " + r.error().text, r.error().code));
      self->endpoints_ = std::move(*r);
      self->connectNext();
    });
    // Still running (an answer from /etc/hosts may have come already).
    if (!finished_ && endpoints_.empty()) query_ = std::move(query);
  }

  // Tries endpoints_[next_] and moves on. Each failure overwrites lastError_, so when the list
  // runs out the dial reports the error of the last address tried; "no address" appears only when
  // the list was empty from the start.
  void connectNext() {
    closeSocket();
    if (next_ >= endpoints_.size()) {
      return finish(Fail(lastError_.text.empty() ? Error{"dial tcp " + text_ + ": no address"} : lastError_));
    }
    const Endpoint& ep = endpoints_[next_++];
    current_ = EndpointText(ep);
    int fd = ::socket(ep.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      int err = errno;
      lastError_ = Error{"dial tcp " + current_ + ": socket: " + ErrnoText(err), {err, std::generic_category()}};
      return connectNext();
    }
    sock_ = Socket(fd);
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return connected();
    int err = errno;
    // After EINTR the connect carries on in the background just as after EINPROGRESS, so both wait
    // for writability instead of calling connect() again.
    if (err != EINPROGRESS && err != EINTR) return connectFailed(err);
    // Writable once the handshake is over, either way; SO_ERROR tells.
    w_.loop.wait(watch_, fd, Readiness::Write, wait_, shared_from_this());
  }

  static void onWritable(void* ctx, int, int err) {
    auto* self = static_cast<DialOp*>(ctx);
    // ECANCELED comes from closeSocket() ending the wait, not from the connection attempt, so it
    // must not move the dial on to another address.
    if (self->finished_ || err == ECANCELED) return;
    if (err == 0) {
      socklen_t len = sizeof err;
      if (::getsockopt(self->sock_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) return self->connectFailed(err);
    self->connected();
  }

  void connectFailed(int err) {
    lastError_ = Error{"dial tcp " + current_ + ": connect: " + ErrnoText(err), {err, std::generic_category()}};
    connectNext();
  }

  // Hands the socket over together with its loop registration. The move leaves watch_ inactive, so
  // the closeSocket() inside finish() cannot end the registration that now belongs to the new
  // connection.
  void connected() {
    TuneFd(sock_.get());
    Conn c(std::move(sock_));
    c.watch = std::move(watch_);  // registered already: no second epoll_ctl
    c.nonBlocking = true;
    finish(std::move(c));
  }

  // Ends the whole dial, even if untried addresses remain. The message names the address in
  // progress, or the dialled text when no attempt has begun.
  static void onTimeout(void* ctx, int) {
    auto* self = static_cast<DialOp*>(ctx);
    if (self->finished_) return;
    // Still looking the name up, or connecting to one of its addresses.
    if (self->current_.empty()) {
      // The lookup's callback may hold the last reference to this dial.
      auto keep = self->shared_from_this();
      self->query_.cancel();
      return self->finish(Fail("dial tcp " + self->text_ + ": i/o timeout"));
    }
    self->finish(Fail("dial tcp " + self->current_ + ": i/o timeout",
                      std::make_error_code(std::errc::timed_out)));
  }

  void closeSocket() {
    // The wait is withdrawn first, while the descriptor is still open and registered.
    if (wait_.pending()) w_.loop.cancel(wait_);
    watch_.reset();
    sock_.close();
  }

  void finish(Result<Conn> r) {
    if (finished_) return;
    finished_ = true;
    auto self = shared_from_this();  // cancelling the lookup may drop the last other one
    timer_.cancel();
    query_.cancel();
    closeSocket();
    // Always report from the loop, never from inside start().
    w_.loop.post([self = std::move(self), r = std::move(r)]() mutable {
      if (self->done_) self->done_(std::move(r));
    });
  }

  Worker& w_;
  std::shared_ptr<const DialTarget> target_;
  const std::string& text_;
  Socket sock_;
  Watch watch_;  // after sock_: ends before it closes
  ReadyWait wait_;
  Timer timer_;
  DialDone done_;
  std::vector<Endpoint> endpoints_;
  size_t next_ = 0;
  std::string current_;  // the address being connected to
  Error lastError_;
  ResolveQuery query_;
  bool finished_ = false;
};

}  // namespace

DialLimit DialLimitOf(int64_t seconds) {
  if (seconds == 0) return std::nullopt;
  constexpr int64_t kNano = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The division gives 9223372036, so that many seconds can still be multiplied, while 9223372037
  // would overflow and returns the largest duration instead.
  if (seconds > kMax / kNano) return std::chrono::nanoseconds(kMax);
  if (seconds < kMin / kNano) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(seconds * kNano);
}

Clock::time_point DialDeadline(Clock::time_point now, std::chrono::nanoseconds limit) {
  // Compares the limit with the time left on the clock before adding, since DialLimitOf may return
  // the largest duration and the sum would then overflow.
  auto room = Clock::time_point::max() - now;
  if (limit >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

// Does no lookup and never fails itself: a bad address is stored in `error`, and each dial of the
// target then reports it through its callback like any other failure.
DialTarget ParseDialTarget(std::string addrText) {
  DialTarget t;
  t.text = std::move(addrText);
  auto split = SplitHostPort(t.text);
  if (!split) {
    t.error = Error{"dial tcp: " + split.error().text};
    return t;
  }
  auto port = ParsePort(split->port);
  if (!port) {
    t.error = Error{"dial tcp: " + port.error().text};
    return t;
  }
  t.port = *port;
  // ":8080" becomes host "localhost", which is no IP literal and so goes through the resolver on
  // each dial.
  t.host = split->host.empty() ? "localhost" : split->host;
  if (auto ip = ParseIp(t.host)) t.ip = *ip;
  return t;
}

DialAbort DialPlain(Worker& w, const std::string& addrText, DialLimit limit, DialDone done) {
  return DialPlain(w, std::make_shared<const DialTarget>(ParseDialTarget(addrText)), limit, std::move(done));
}

DialAbort DialPlain(Worker& w, std::shared_ptr<const DialTarget> target, DialLimit limit, DialDone done) {
  auto op = std::make_shared<DialOp>(w, std::move(target), std::move(done));
  op->start(limit);
  // A weak reference, so a caller that keeps the handle for long does not keep a finished dial and
  // its resources alive.
  return [weak = std::weak_ptr<DialOp>(op)] {
    if (auto op = weak.lock()) op->abort();
  };
}

void TuneFd(int fd) {
  int on = 1;
  // Used for both the idle time and the interval: the first probe goes out after 15 s of silence,
  // and unanswered ones repeat every 15 s.
  int idle = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace ferrowire::net
