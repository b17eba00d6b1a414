// A worker: one event loop on one thread, with the pools its connections
// borrow from while bytes are in flight. Everything of a worker is touched
// by its own thread only, so nothing here takes a lock.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "net/ready_wait.h"
#include "net/splice_pipe.h"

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
  // Sockets of a worker are only used from its own thread, so the reactor's
  // per-socket locks can go.
  asio::io_context io{ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  // Socket readiness for the relay, the accept loops and waiting clients.
  ReadyLoop& ready = asio::use_service<ReadyLoop>(io);
  PipePool pipes;
  BufferPool buffers;
  // Closes pooled pipes that stayed unused for a while (bulk transfers
  // borrow them; descriptors should not stay taken after the burst).
  asio::steady_timer pipeTrim{io};
  bool pipeTrimArmed = false;
  // Where the relay reads small messages before passing them on at once.
  std::unique_ptr<char[]> scratch = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
};

// Number of CPUs this process may run on (taskset honoured), at least 1.
size_t UsableCpus();

}  // namespace ferrowire::net
