// A worker: one event loop on one thread, with the pools its connections
// borrow from while bytes are in flight. Everything of a worker is touched
// by its own thread only, so nothing here takes a lock.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "net/loop.h"
#include "net/splice_pipe.h"
#include "net/worker_resolver.h"

namespace ferrowire::net {

// What one read of the copy path takes at most. Larger than a TLS record,
// so that a layer over the destination gets several records' worth at once
// and the plain source is read with fewer calls.
inline constexpr size_t kCopyBufferSize = 64 * 1024;

// Copy buffers for connections that cannot splice (TLS, or splice refused).
class BufferPool {
 public:
  // Keeps at most 1 MiB of idle buffers.
  explicit BufferPool(size_t keep = (1 << 20) / kCopyBufferSize) : keep_(keep) {}
  std::unique_ptr<char[]> take();
  void give(std::unique_ptr<char[]>& buf);

 private:
  size_t keep_;
  std::vector<std::unique_ptr<char[]>> idle_;
};

struct Worker {
  // Socket readiness, timers and posted work of everything on this worker.
  Loop loop;
  PipePool pipes;
  BufferPool buffers;
  // Closes pooled pipes that stayed unused for a while (bulk transfers
  // borrow them; descriptors should not stay taken after the burst).
  Timer pipeTrim{&Worker::onPipeTrim, this};
  // Where the relay reads small messages before passing them on at once.
  std::unique_ptr<char[]> scratch = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
  // Host names of backends, looked up on this loop.
  WorkerResolver resolver{loop};

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Lets go of the connections still on the loop while the pools they give
  // back to are there.
  ~Worker() {
    resolver.stop();
    loop.shutdown();
  }

  // Starts the pipe trimming timer unless it runs.
  void armPipeTrim();

 private:
  static void onPipeTrim(void* self, int);
};

// Number of CPUs this process may run on (taskset honoured), at least 1.
size_t UsableCpus();

}  // namespace ferrowire::net
