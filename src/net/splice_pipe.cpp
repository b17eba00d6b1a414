/*
 * Lends pipes out and takes them back, with one process-wide atomic count capping how many are
 * enlarged. A new pipe claims a slot before it is resized and holds it while lent or idle. Only
 * destroy() gives that slot back, so a pipe from a pool must not go straight to DestroyPipe().
 */
#include "net/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace ferrowire::net {

namespace {

// Enlarged pipes of all pools (pools belong to different threads).
std::atomic<size_t> largePipes{0};

bool takeLargeSlot() {
  size_t n = largePipes.load(std::memory_order_relaxed);
  while (n < kLargePipesMax) {
    // A failed exchange reloads n, so the limit is checked afresh against other threads' claims.
    if (largePipes.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

PipePool::~PipePool() {
  for (Pipe& p : idle_) destroy(p);
}

Pipe PipePool::take() {
  takenSinceTrim_ = true;
  if (!idle_.empty()) {
    Pipe p = idle_.back();
    idle_.pop_back();
    return p;
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  Pipe p{fds[0], fds[1]};
  // Refused past the user's limits: the default size still works.
  if (takeLargeSlot()) {
    if (::fcntl(p.writeFd, F_SETPIPE_SZ, static_cast<int>(kLargePipe)) >= 0) {
      p.large = true;
      ++large_;
    } else {
      largePipes.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  return p;
}

void PipePool::give(Pipe& p) {
  if (!p) return;
  if (idle_.size() < keep_) {
    idle_.push_back(p);
    p = Pipe{};
  } else {
    destroy(p);
  }
}

void PipePool::destroy(Pipe& p) {
  // Must come before DestroyPipe(), which resets p.large.
  if (p.large) {
    --large_;
    largePipes.fetch_sub(1, std::memory_order_relaxed);
  }
  DestroyPipe(p);
}

bool PipePool::trim() {
  // A take since the last call spares the idle pipes once; the next call closes them if nothing
  // was taken in between.
  if (!takenSinceTrim_) {
    for (Pipe& p : idle_) destroy(p);
    idle_.clear();
  }
  takenSinceTrim_ = false;
  return !idle_.empty();
}

void DestroyPipe(Pipe& p) {
  if (p.readFd >= 0) ::close(p.readFd);
  if (p.writeFd >= 0) ::close(p.writeFd);
  p = Pipe{};
}

}  // namespace ferrowire::net
