// Runs a worker's Resolver on the worker's own loop: the channel's sockets
// are watched level-triggered, its time-outs are a loop timer. Nothing else
// here knows about c-ares.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

#include "base/result.h"
#include "net/loop.h"
#include "net/resolve.h"

namespace ferrowire::net {

class WorkerResolver final : public ResolverLoop {
 public:
  explicit WorkerResolver(Loop& loop, ResolverOptions opts = {})
      : loop_(loop), timer_(&WorkerResolver::onTimer, this), opts_(std::move(opts)) {}
  ~WorkerResolver() override { stop(); }

  // The worker's resolver, opened on first use (a worker that never meets a
  // host name never reads /etc/resolv.conf). On the loop's thread only.
  Result<Resolver*> get();
  // Before the first get(): tests point the resolver at their own server.
  void setOptions(ResolverOptions opts) { opts_ = std::move(opts); }
  // Ends the lookups still running, without their callbacks; the loop must
  // still be there. get() opens a new resolver afterwards.
  void stop();

  void watchFd(int fd, bool read, bool write) override;
  void wakeAt(std::optional<std::chrono::steady_clock::time_point> when) override;

 private:
  static void onReady(void* self, int fd, bool readable, bool writable);
  static void onTimer(void* self, int);

  Loop& loop_;
  Timer timer_;
  std::unordered_map<int, std::unique_ptr<FdWatch>> socks_;
  ResolverOptions opts_;
  std::unique_ptr<Resolver> resolver_;
};

}  // namespace ferrowire::net
