#include "net/worker_resolver.h"

namespace ferrowire::net {

struct WorkerResolver::Sock {
  Sock(WorkerResolver& o, int f) : owner(o), fd(f) {}
  WorkerResolver& owner;
  int fd;
  bool read = false;
  bool write = false;
  bool gone = false;
  Watch watch;
  ReadyWait readWait{&WorkerResolver::onWait, this, 0};
  ReadyWait writeWait{&WorkerResolver::onWait, this, 1};
};

WorkerResolver::~WorkerResolver() {
  *self_ = nullptr;
  resolver_.reset();  // forgets its sockets through watchFd()
  socks_.clear();
}

Result<Resolver*> WorkerResolver::get() {
  if (!resolver_) {
    auto made = Resolver::Make(*this, opts_);
    if (!made) return std::unexpected(made.error());
    resolver_ = std::move(*made);
  }
  return resolver_.get();
}

void WorkerResolver::watchFd(int fd, bool read, bool write) {
  auto& s = socks_[fd];
  if (!read && !write) {
    if (s) {
      s->gone = true;
      s->watch.reset();  // its waits end with operation_aborted
    }
    socks_.erase(fd);
    return;
  }
  if (!s) s = std::make_shared<Sock>(*this, fd);
  s->read = read;
  s->write = write;
  arm(s);
}

void WorkerResolver::arm(const std::shared_ptr<Sock>& s) {
  if (s->read && !s->readWait.pending()) ready_.wait(s->watch, s->fd, Readiness::Read, s->readWait, s);
  if (!s->read && s->readWait.pending()) ready_.cancel(s->readWait);
  if (s->write && !s->writeWait.pending()) ready_.wait(s->watch, s->fd, Readiness::Write, s->writeWait, s);
  if (!s->write && s->writeWait.pending()) ready_.cancel(s->writeWait);
}

void WorkerResolver::onWait(void* ctx, int tag, const asio::error_code& ec) {
  auto* s = static_cast<Sock*>(ctx);
  // A socket the channel closed, or one the loop could not watch (the
  // channel's own time-out then ends its lookups).
  if (s->gone || ec) return;
  WorkerResolver& owner = s->owner;
  owner.resolver_->onReady(s->fd, tag == 0, tag == 1);
  if (s->gone) return;
  auto it = owner.socks_.find(s->fd);
  if (it != owner.socks_.end() && it->second.get() == s) owner.arm(it->second);
}

void WorkerResolver::wakeAt(std::optional<std::chrono::steady_clock::time_point> when) {
  // An earlier wake that stays armed does no harm: the resolver asks again.
  if (when && wakeAt_ && *when >= *wakeAt_) return;
  if (when == wakeAt_) return;
  wakeAt_ = when;
  if (!when) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(*when);
  timer_.async_wait([weak = std::weak_ptr<WorkerResolver*>(self_)](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || *self == nullptr) return;
    WorkerResolver& owner = **self;
    owner.wakeAt_.reset();
    if (owner.resolver_) owner.resolver_->onTimer();
  });
}

}  // namespace ferrowire::net
