// Pipes for splice(2), lent per worker while bytes are in flight.
#pragma once

#include <cstddef>
#include <vector>

namespace ferrowire::net {

struct Pipe {
  int readFd = -1;
  int writeFd = -1;
  bool large = false;  // enlarged to kLargePipe
  explicit operator bool() const { return readFd >= 0; }
};

// What a splice moves at most: a pipe enlarged to this many bytes takes a
// quarter of the system calls per byte of the default 64 KiB.
inline constexpr size_t kLargePipe = 256 * 1024;

// One worker's idle pipes. Not thread-safe: each worker owns its pool.
// A pipe is handed back only when it is empty; one still holding bytes must
// be destroyed with destroy().
//
// The kernel counts a user's pipe capacity and, past a soft limit (64 MiB
// by default), makes new pipes tiny for a user without CAP_SYS_RESOURCE.
// So only kLargePipesMax pipes of the process are enlarged at a time (16
// MiB of capacity); the rest keep the default size.
inline constexpr size_t kLargePipesMax = 64;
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
  // Closes a pipe that may still hold bytes.
  void destroy(Pipe& p);
  // Enlarged pipes of this pool open now, lent or idle.
  size_t large() const { return large_; }
  // Closes the idle pipes unless one was taken since the last call; true
  // when pipes stay in the pool (call again later).
  bool trim();

 private:
  size_t keep_;
  size_t large_ = 0;
  bool takenSinceTrim_ = false;
  std::vector<Pipe> idle_;
};

// Closes a pipe that belongs to no pool.
void DestroyPipe(Pipe& p);

}  // namespace ferrowire::net
