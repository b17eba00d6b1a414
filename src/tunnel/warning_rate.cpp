#include "tunnel/warning_rate.h"

namespace ferrowire::tunnel {

bool WarningRate::admit(std::chrono::steady_clock::time_point now) {
  int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t seen = second_.load(std::memory_order_relaxed);
  // One thread opens the new second; a count that another thread adds to
  // the old one meanwhile only shows or hides one line more.
  if (seen < second && second_.compare_exchange_strong(seen, second, std::memory_order_relaxed)) {
    shown_.store(0, std::memory_order_relaxed);
  }
  return shown_.fetch_add(1, std::memory_order_relaxed) < kShownPerSecond;
}

}  // namespace ferrowire::tunnel
