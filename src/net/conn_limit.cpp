#include "net/conn_limit.h"

namespace ferrowire::net {

bool ConnLimit::TryTake() {
  int64_t n = active_.load();
  while (n < max_) {
    if (active_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void ConnLimit::Give() {
  active_.fetch_sub(1);
  // A loop parks only after raising parkedCount_ and seeing no free slot;
  // both are sequentially consistent, so either it sees this slot or this
  // sees it parked.
  if (parkedCount_.load() == 0) return;
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken.swap(parked_);
    parkedCount_.store(0);
  }
  for (auto& wake : woken) wake();
}

bool ConnLimit::Park(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  parkedCount_.fetch_add(1);
  if (active_.load() < max_) {
    parkedCount_.fetch_sub(1);
    return false;
  }
  parked_.push_back(std::move(wake));
  return true;
}

}  // namespace ferrowire::net
