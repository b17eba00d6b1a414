// A flood of one warning (accept errors while descriptors run out come by
// the thousand each second) is shown a few times a second per tunnel; the
// ones held back are counted and reported in one line afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ferrowire::tunnel {

class WarningRate {
 public:
  static constexpr uint32_t kShownPerSecond = 5;

  // Whether an occurrence at `now` may be shown: the first kShownPerSecond
  // of each second are. Any thread.
  bool admit(std::chrono::steady_clock::time_point now);
  // Counts one occurrence held back; true for the first since the last
  // takeHidden, whose caller arranges for the count to be reported.
  bool hide() { return hidden_.fetch_add(1, std::memory_order_relaxed) == 0; }
  // The occurrences held back since the last call.
  uint64_t takeHidden() { return hidden_.exchange(0, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> second_{-1};
  std::atomic<uint32_t> shown_{0};
  std::atomic<uint64_t> hidden_{0};
};

}  // namespace ferrowire::tunnel
