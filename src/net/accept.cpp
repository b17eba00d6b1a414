#include "net/accept.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "net/address.h"
#include "net/dial.h"
#include "net/loop.h"

namespace ferrowire::net {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 5ms;
constexpr auto kMaxBackoff = 1000ms;

// One worker's accept loop on its own descriptor of the shared listener.
// It takes connections with accept4 (non-blocking and close-on-exec from
// the start, so no further call per connection) and waits for the next one
// on the worker's event loop.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(Worker& w, std::shared_ptr<ConnLimit> limit, AcceptHandlers handlers)
      : w_(w), wait_(&AcceptLoop::onReady, this, 0), limit_(std::move(limit)), handlers_(std::move(handlers)) {}

  Status start(int fd, const std::string& addrText) {
    lsock_ = Socket(fd);
    if (fd < 0) return Error{"listen tcp " + addrText + ": " + ErrnoText(EBADF)};
    next();
    return std::nullopt;
  }

 private:
  // Connections taken per wake-up before other work gets its turn.
  static constexpr int kBatch = 32;

  static void onReady(void* ctx, int, int err) {
    auto* self = static_cast<AcceptLoop*>(ctx);
    if (err == ECANCELED) return;
    // The wait itself failed (the kernel would not watch the listener):
    // trying again at once would spin.
    if (err != 0) return self->retryLater();
    self->next();
  }

  void next() {
    for (int i = 0; i < kBatch; ++i) {
      if (limit_ && !limit_->TryTake()) {
        park();
        return;
      }
      int fd = ::accept4(lsock_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        onAccepted(fd);
        continue;
      }
      int err = errno;
      if (limit_) limit_->Give();  // the slot taken for nobody
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        lwatch_.notReady(Readiness::Read);
        w_.loop.wait(lwatch_, lsock_.get(), Readiness::Read, wait_, shared_from_this());
        return;
      }
      if (handlers_.failed) handlers_.failed(err);
      // Out of descriptors and the like: the pending connection stays
      // queued, so trying again at once would spin.
      retryLater();
      return;
    }
    w_.loop.post([self = shared_from_this()] { self->next(); });
  }

  // At the connection limit: accept nothing (clients wait in the kernel's
  // backlog) until a connection of any worker ends.
  void park() {
    auto self = shared_from_this();
    // Runs on the thread that gives a slot back, any worker's.
    auto resume = [self] { self->w_.loop.postFromAnyThread([self] { self->next(); }); };
    if (!limit_->Park(resume)) resume();
  }

  void onAccepted(int fd) {
    delay_ = 0ms;
    // Options set on the listener (no Nagle delay, keep-alive) are
    // inherited by the accepted socket.
    handlers_.accepted(Socket(fd));
  }

  void retryLater() {
    delay_ = delay_.count() == 0 ? kFirstBackoff : std::min(delay_ * 2, kMaxBackoff);
    w_.loop.postAt(Clock::now() + delay_, [self = shared_from_this()] { self->next(); });
  }

  Worker& w_;
  Socket lsock_;   // the listening descriptor
  Watch lwatch_;   // its registration, which ends before it closes
  ReadyWait wait_;
  std::chrono::milliseconds delay_{0};
  std::shared_ptr<ConnLimit> limit_;  // null: no limit
  AcceptHandlers handlers_;
};

// Whether an IPv6 listener takes IPv4 clients too.
enum class V4Clients {
  Take,    // an empty host: every address of the machine, IPv4 included
  System,  // an IPv6 address given: as the system's bindv6only default says
};

Result<int> listenOn(const Endpoint& ep, V4Clients v4, const std::string& shown) {
  std::string prefix = "listen tcp " + shown + ": ";
  int fd = ::socket(ep.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(prefix + "socket: " + ErrnoText(errno), {errno, std::generic_category()});
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  TuneFd(fd);  // accepted sockets inherit these
  if (ep.family() == AF_INET6 && v4 == V4Clients::Take) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(prefix + "bind: " + ErrnoText(err), {err, std::generic_category()});
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(prefix + "listen: " + ErrnoText(err), {err, std::generic_category()});
  }
  return fd;
}

}  // namespace

Result<int> ListenTcp(const std::string& addrText) {
  auto eps = ResolveAddress(addrText, "listen");
  if (!eps) return Fail(eps.error());
  const Endpoint& ep = eps->front();
  bool anyHost = SplitHostPort(addrText)->host.empty();
  std::string shown = anyHost ? ":" + std::to_string(ep.port()) : EndpointText(ep);
  auto fd = listenOn(ep, anyHost ? V4Clients::Take : V4Clients::System, shown);
  if (!fd && anyHost && fd.error().code.value() == EAFNOSUPPORT) {
    // No IPv6 on this machine: every IPv4 address will do.
    fd = listenOn(Endpoint(AnyV4(), ep.port()), V4Clients::System, shown);
  }
  return fd;
}

Status StartAccepting(Worker& w, int fd, const std::string& addrText, std::shared_ptr<ConnLimit> limit,
                      AcceptHandlers handlers) {
  auto loop = std::make_shared<AcceptLoop>(w, std::move(limit), std::move(handlers));
  // The loop keeps itself alive through its pending wait or timer.
  return loop->start(fd, addrText);
}

}  // namespace ferrowire::net
