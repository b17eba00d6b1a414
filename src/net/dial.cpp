#include "net/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <limits>
#include <memory>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "net/address.h"

namespace ferrowire::net {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kKeepAliveSeconds = 15;

class DialOp : public std::enable_shared_from_this<DialOp> {
 public:
  DialOp(Worker& w, std::string text, DialDone done)
      : w_(w), text_(std::move(text)), sock_(w.io), timer_(w.io), resolver_(w.io),
        done_(std::move(done)) {}

  // Quietly, without calling `done`.
  void abort() {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    resolver_.cancel();
    asio::error_code ignored;
    sock_.close(ignored);
    done_ = DialDone{};
  }

  void start(DialLimit limit) {
    if (limit) {
      if (limit->count() <= 0) {
        finish(Fail("dial tcp " + text_ + ": i/o timeout"));
        return;
      }
      timer_.expires_at(DialDeadline(Clock::now(), *limit));
      timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || self->finished_) return;
        self->timedOut_ = true;
        asio::error_code ignored;
        self->resolver_.cancel();
        self->sock_.close(ignored);
      });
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
    resolver_.async_resolve(
        host, std::to_string(*port), tcp::resolver::numeric_service,
        [self = shared_from_this(), host](const asio::error_code& ec, tcp::resolver::results_type rs) {
          if (self->finished_) return;
          if (self->timedOut_) return self->finish(Fail("dial tcp " + self->text_ + ": i/o timeout"));
          if (ec) {
            return self->finish(Fail("dial tcp: lookup " + host + ": no such host", ec));
          }
          // IPv4 first, as the resolver of the standard library does.
          for (auto& e : rs) if (e.endpoint().address().is_v4()) self->endpoints_.push_back(e.endpoint());
          for (auto& e : rs) if (!e.endpoint().address().is_v4()) self->endpoints_.push_back(e.endpoint());
          self->connectNext();
        });
  }

 private:
  void connectNext() {
    if (next_ >= endpoints_.size()) {
      return finish(std::unexpected(lastError_.text.empty()
                                        ? Error{"dial tcp " + text_ + ": no address"}
                                        : lastError_));
    }
    const tcp::endpoint& ep = endpoints_[next_++];
    asio::error_code ec;
    sock_.close(ec);
    sock_.open(ep.protocol(), ec);
    if (ec) {
      lastError_ = Error{"dial tcp " + EndpointText(ep) + ": socket: " + ErrnoText(ec.value()), ec};
      return connectNext();
    }
    sock_.async_connect(ep, [self = shared_from_this(), ep](const asio::error_code& ec) {
      if (self->finished_) return;
      if (self->timedOut_) {
        return self->finish(Fail("dial tcp " + EndpointText(ep) + ": i/o timeout",
                                 std::make_error_code(std::errc::timed_out)));
      }
      if (ec) {
        self->lastError_ =
            Error{"dial tcp " + EndpointText(ep) + ": connect: " + ErrnoText(ec.value()), ec};
        return self->connectNext();
      }
      TuneSocket(self->sock_);
      self->finish(Conn(std::move(self->sock_)));
    });
  }

  void finish(Result<Conn> r) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (!r) {
      asio::error_code ignored;
      sock_.close(ignored);
    }
    // Always report from the loop, never from inside start().
    asio::post(w_.io, [self = shared_from_this(), r = std::move(r)]() mutable {
      self->done_(std::move(r));
    });
  }

  Worker& w_;
  std::string text_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  tcp::resolver resolver_;
  DialDone done_;
  std::vector<tcp::endpoint> endpoints_;
  size_t next_ = 0;
  Error lastError_;
  bool timedOut_ = false;
  bool finished_ = false;
};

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

void TuneSocket(asio::ip::tcp::socket& s) { TuneFd(s.native_handle()); }

void TuneFd(int fd) {
  int on = 1;
  int idle = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace ferrowire::net
