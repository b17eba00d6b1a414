// Puts the console in plain or colour mode for one scope and restores the
// mode it had before.
#pragma once

#include "console/messages.h"

namespace ferrowire::console {

class ScopedMono {
 public:
  explicit ScopedMono(bool on) : before_(Mono()) { SetMono(on); }
  ~ScopedMono() { SetMono(before_); }
  ScopedMono(const ScopedMono&) = delete;
  ScopedMono& operator=(const ScopedMono&) = delete;

 private:
  bool before_;
};

}  // namespace ferrowire::console
