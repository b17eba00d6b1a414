// Pipes for splice(2), lent per worker while bytes are in flight.
#pragma once

#include <cstddef>
#include <vector>

namespace ferrowire::net {

struct Pipe {
  int readFd = -1;
  int writeFd = -1;
  explicit operator bool() const { return readFd >= 0; }
};

// One worker's idle pipes. Not thread-safe: each worker owns its pool.
// A pipe is handed back only when it is empty; one still holding bytes must
// be destroyed with DestroyPipe.
class PipePool {
 public:
  explicit PipePool(size_t keep = 64) : keep_(keep) {}
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;
  ~PipePool();

  // An empty pipe, from the pool or new; an invalid Pipe when pipe2 fails.
  Pipe take();
  // Takes back an empty pipe; closes it when the pool is full.
  void give(Pipe& p);
  // Closes the idle pipes unless one was taken since the last call; true
  // when pipes stay in the pool (call again later).
  bool trim();

 private:
  size_t keep_;
  bool takenSinceTrim_ = false;
  std::vector<Pipe> idle_;
};

void DestroyPipe(Pipe& p);

}  // namespace ferrowire::net
