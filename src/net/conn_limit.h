// Connection slots shared by the accept loops of one listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace ferrowire::net {

// The connections one tunnel may hold at once, counted across all workers.
// An accept loop takes a slot before it accepts; at the limit it parks
// (the clients wait in the kernel's backlog) and is woken when a slot is
// given back. Taking and giving back are lock-free; only parking and
// waking a parked loop lock.
class ConnLimit {
 public:
  explicit ConnLimit(int64_t max) : max_(max) {}

  // True when a slot was free and is now taken.
  bool TryTake();
  // Gives a slot back and wakes every parked loop.
  void Give();
  // Parks `wake` until a slot is given back; returns false (without
  // parking) when a slot is free already, so the caller tries again.
  // `wake` runs on the thread that gives the slot back.
  bool Park(std::function<void()> wake);

  int64_t active() const { return active_.load(); }

 private:
  const int64_t max_;
  std::atomic<int64_t> active_{0};
  std::atomic<int> parkedCount_{0};
  std::mutex mutex_;
  std::vector<std::function<void()>> parked_;
};

}  // namespace ferrowire::net
