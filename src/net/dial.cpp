#include "net/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "net/address.h"

namespace ferrowire::net {

namespace {

using asio::ip::tcp;

constexpr int kKeepAliveSeconds = 15;

class DialOp;

// A host name lookup on the C library's own threads (getaddrinfo_a); its
// outcome is posted to the loop of the dial that asked. The record belongs
// to the lookup until it has reported, and keeps the dial until then (a
// dial given up or timed out meanwhile ignores the outcome).
struct Lookup {
  Loop* loop;
  std::shared_ptr<DialOp> op;
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb cb{};

  static void onDone(sigval v);
};

class DialOp : public std::enable_shared_from_this<DialOp> {
 public:
  DialOp(Worker& w, std::string text, DialDone done)
      : w_(w), text_(std::move(text)), wait_(&DialOp::onWritable, this, 0),
        timer_(&DialOp::onTimeout, this), done_(std::move(done)) {}

  // Quietly, without calling `done`.
  void abort() {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    closeSocket();
    done_ = DialDone{};
  }

  void start(DialLimit limit) {
    if (limit) {
      if (limit->count() <= 0) {
        finish(Fail("dial tcp " + text_ + ": i/o timeout"));
        return;
      }
      timer_.arm(w_.loop, DialDeadline(Clock::now(), *limit));
    }
    auto split = SplitHostPort(text_);
    if (!split) return finish(Fail("dial tcp: " + split.error().text));
    auto port = ParsePort(split->port);
    if (!port) return finish(Fail("dial tcp: " + port.error().text));
    std::string host = split->host.empty() ? "localhost" : split->host;
    if (auto ip = ParseIp(host)) {
      endpoints_.emplace_back(*ip, *port);
      return connectNext();
    }
    lookUp(host, *port);
  }

  // The lookup's outcome, on the loop.
  void resolved(const std::string& host, int err, addrinfo* list) {
    if (finished_) return;
    if (err != 0 || list == nullptr) return finish(Fail("dial tcp: lookup " + host + ": no such host"));
    std::vector<tcp::endpoint> v6;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof(sockaddr_in6)));
      // IPv4 first, as the resolver of the standard library does.
      (ai->ai_family == AF_INET ? endpoints_ : v6).push_back(ep);
    }
    endpoints_.insert(endpoints_.end(), v6.begin(), v6.end());
    connectNext();
  }

 private:
  void lookUp(const std::string& host, uint16_t port) {
    auto* l = new Lookup{&w_.loop, shared_from_this(), host, std::to_string(port)};
    l->hints.ai_family = AF_UNSPEC;
    l->hints.ai_socktype = SOCK_STREAM;
    l->hints.ai_protocol = IPPROTO_TCP;
    l->hints.ai_flags = AI_NUMERICSERV;
    l->cb.ar_name = l->host.c_str();
    l->cb.ar_service = l->service.c_str();
    l->cb.ar_request = &l->hints;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_value.sival_ptr = l;
    ev.sigev_notify_function = &Lookup::onDone;
    gaicb* list[1] = {&l->cb};
    if (::getaddrinfo_a(GAI_NOWAIT, list, 1, &ev) != 0) {
      delete l;
      finish(Fail("dial tcp: lookup " + host + ": no such host"));
    }
  }

  void connectNext() {
    closeSocket();
    if (next_ >= endpoints_.size()) {
      return finish(std::unexpected(lastError_.text.empty()
                                        ? Error{"dial tcp " + text_ + ": no address"}
                                        : lastError_));
    }
    const tcp::endpoint& ep = endpoints_[next_++];
    current_ = EndpointText(ep);
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      int err = errno;
      lastError_ = Error{"dial tcp " + current_ + ": socket: " + ErrnoText(err), {err, std::generic_category()}};
      return connectNext();
    }
    sock_ = Socket(fd);
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return connected();
    int err = errno;
    if (err != EINPROGRESS && err != EINTR) return connectFailed(err);
    // Writable once the handshake is over, either way; SO_ERROR tells.
    w_.loop.wait(watch_, fd, Readiness::Write, wait_, shared_from_this());
  }

  static void onWritable(void* ctx, int, int err) {
    auto* self = static_cast<DialOp*>(ctx);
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

  void connected() {
    TuneFd(sock_.get());
    Conn c(std::move(sock_));
    c.watch = std::move(watch_);  // registered already: no second epoll_ctl
    c.nonBlocking = true;
    finish(std::move(c));
  }

  static void onTimeout(void* ctx, int) {
    auto* self = static_cast<DialOp*>(ctx);
    if (self->finished_) return;
    // Still looking the name up, or connecting to one of its addresses.
    if (self->current_.empty()) return self->finish(Fail("dial tcp " + self->text_ + ": i/o timeout"));
    self->finish(Fail("dial tcp " + self->current_ + ": i/o timeout",
                      std::make_error_code(std::errc::timed_out)));
  }

  void closeSocket() {
    if (wait_.pending()) w_.loop.cancel(wait_);
    watch_.reset();
    sock_.close();
  }

  void finish(Result<Conn> r) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    closeSocket();
    // Always report from the loop, never from inside start().
    w_.loop.post([self = shared_from_this(), r = std::move(r)]() mutable {
      if (self->done_) self->done_(std::move(r));
    });
  }

  Worker& w_;
  std::string text_;
  Socket sock_;
  Watch watch_;  // after sock_: ends before it closes
  ReadyWait wait_;
  Timer timer_;
  DialDone done_;
  std::vector<tcp::endpoint> endpoints_;
  size_t next_ = 0;
  std::string current_;  // the address being connected to
  Error lastError_;
  bool finished_ = false;
};

void Lookup::onDone(sigval v) {
  // On a thread of the C library: the rest happens on the dial's loop.
  auto* l = static_cast<Lookup*>(v.sival_ptr);
  l->loop->postFromAnyThread([l] {
    std::unique_ptr<Lookup> own(l);
    int err = ::gai_error(&l->cb);
    l->op->resolved(l->host, err, l->cb.ar_result);
    if (l->cb.ar_result != nullptr) ::freeaddrinfo(l->cb.ar_result);
  });
}

}  // namespace

DialLimit DialLimitOf(int64_t seconds) {
  if (seconds == 0) return std::nullopt;
  constexpr int64_t kNano = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (seconds > kMax / kNano) return std::chrono::nanoseconds(kMax);
  if (seconds < kMin / kNano) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(seconds * kNano);
}

Clock::time_point DialDeadline(Clock::time_point now, std::chrono::nanoseconds limit) {
  auto room = Clock::time_point::max() - now;
  if (limit >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

DialAbort DialPlain(Worker& w, const std::string& addrText, DialLimit limit, DialDone done) {
  auto op = std::make_shared<DialOp>(w, addrText, std::move(done));
  op->start(limit);
  return [weak = std::weak_ptr<DialOp>(op)] {
    if (auto op = weak.lock()) op->abort();
  };
}

void TuneFd(int fd) {
  int on = 1;
  int idle = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace ferrowire::net
