// Runs a worker's Resolver on the worker's own loop: the channel's sockets
// wait in its ReadyLoop, the channel's time-outs on an asio timer. Nothing
// else here knows about c-ares.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/result.h"
#include "net/ready_wait.h"
#include "net/resolve.h"

namespace ferrowire::net {

class WorkerResolver final : public ResolverLoop {
 public:
  WorkerResolver(asio::io_context& io, ReadyLoop& ready, ResolverOptions opts = {})
      : ready_(ready), timer_(io), opts_(std::move(opts)) {}
  ~WorkerResolver() override;

  // The worker's resolver, opened on first use (a worker that never meets a
  // host name never reads /etc/resolv.conf). On the loop's thread only.
  Result<Resolver*> get();

  void watchFd(int fd, bool read, bool write) override;
  void wakeAt(std::optional<std::chrono::steady_clock::time_point> when) override;

 private:
  struct Sock;
  void arm(const std::shared_ptr<Sock>& s);
  static void onWait(void* ctx, int tag, const asio::error_code& ec);

  ReadyLoop& ready_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> wakeAt_;
  // Cleared when this ends, so that a timer callback already on its way
  // finds nothing to do.
  std::shared_ptr<WorkerResolver*> self_ = std::make_shared<WorkerResolver*>(this);
  std::unordered_map<int, std::shared_ptr<Sock>> socks_;
  ResolverOptions opts_;
  std::unique_ptr<Resolver> resolver_;
};

}  // namespace ferrowire::net
