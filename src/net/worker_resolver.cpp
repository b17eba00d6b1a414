/*
 * Opens the resolver on demand; a failed open stores nothing, so the next call retries.
 */
#include "net/worker_resolver.h"

namespace ferrowire::net {

Result<Resolver*> WorkerResolver::get() {
  if (!resolver_) {
    auto made = Resolver::Make(loop_, opts_);
    if (!made) return Fail(made.error());
    resolver_ = std::move(*made);
  }
  return resolver_.get();
}

}  // namespace ferrowire::net
