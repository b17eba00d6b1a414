#include "net/worker_resolver.h"

namespace ferrowire::net {

Result<Resolver*> WorkerResolver::get() {
  if (!resolver_) {
    auto made = Resolver::Make(*this, opts_);
    if (!made) return std::unexpected(made.error());
    resolver_ = std::move(*made);
  }
  return resolver_.get();
}

void WorkerResolver::stop() {
  resolver_.reset();  // forgets its sockets through watchFd()
  socks_.clear();
  timer_.cancel();
}

void WorkerResolver::watchFd(int fd, bool read, bool write) {
  if (!read && !write) {
    socks_.erase(fd);  // stops watching before the channel closes it
    return;
  }
  auto& w = socks_[fd];
  if (!w) w = std::make_unique<FdWatch>(&WorkerResolver::onReady, this);
  // A socket the loop cannot watch: the channel's own time-out ends its
  // lookups.
  w->set(loop_, fd, read, write);
}

void WorkerResolver::wakeAt(std::optional<std::chrono::steady_clock::time_point> when) {
  if (when) {
    timer_.arm(loop_, *when);
  } else {
    timer_.cancel();
  }
}

void WorkerResolver::onReady(void* self, int fd, bool readable, bool writable) {
  auto* r = static_cast<WorkerResolver*>(self);
  if (r->resolver_) r->resolver_->onReady(fd, readable, writable);
}

void WorkerResolver::onTimer(void* self, int) {
  auto* r = static_cast<WorkerResolver*>(self);
  if (r->resolver_) r->resolver_->onTimer();
}

}  // namespace ferrowire::net
