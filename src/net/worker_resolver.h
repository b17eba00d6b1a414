// The resolver of a worker: opened on the worker's loop at its first use,
// so that a worker that never meets a host name never reads
// /etc/resolv.conf. Nothing else here knows about c-ares.
#pragma once

#include <memory>

#include "base/result.h"
#include "net/loop.h"
#include "net/resolve.h"

namespace ferrowire::net {

class WorkerResolver {
 public:
  explicit WorkerResolver(Loop& loop, ResolverOptions opts = {}) : loop_(loop), opts_(std::move(opts)) {}
  ~WorkerResolver() { stop(); }
  WorkerResolver(const WorkerResolver&) = delete;
  WorkerResolver& operator=(const WorkerResolver&) = delete;

  // The worker's resolver, opened on first use. On the loop's thread only.
  Result<Resolver*> get();
  // Before the first get(): tests point the resolver at their own server.
  void setOptions(ResolverOptions opts) { opts_ = std::move(opts); }
  // Ends the lookups still running, without their callbacks; the loop must
  // still be there. get() opens a new resolver afterwards.
  void stop() { resolver_.reset(); }

 private:
  Loop& loop_;
  ResolverOptions opts_;
  std::unique_ptr<Resolver> resolver_;
};

}  // namespace ferrowire::net
