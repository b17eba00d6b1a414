/*
 * Recycles copy buffers, drives pipe trimming from a loop timer and counts CPUs. The timer is
 * re-armed only while pipes stay pooled, so an idle worker stops waking for it until armPipeTrim()
 * is called again.
 */
#include "net/worker.h"

#include <sched.h>
#include <unistd.h>

namespace ferrowire::net {

std::unique_ptr<char[]> BufferPool::take() {
  if (!idle_.empty()) {
    auto buf = std::move(idle_.back());
    idle_.pop_back();
    return buf;
  }
  return std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
}

void BufferPool::give(std::unique_ptr<char[]>& buf) {
  if (!buf) return;
  if (idle_.size() < keep_) idle_.push_back(std::move(buf));
  // Frees the buffer when the pool was full; after the move it is already null.
  buf.reset();
}

namespace {

constexpr auto kPipeIdle = std::chrono::seconds(2);

}  // namespace

void Worker::armPipeTrim() {
  if (!pipeTrim.armed()) pipeTrim.arm(loop, Clock::now() + kPipeIdle);
}

void Worker::onPipeTrim(void* self, int) {
  auto* w = static_cast<Worker*>(self);
  if (w->pipes.trim()) w->armPipeTrim();
}

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails when the kernel's CPU mask is wider than cpu_set_t; the online count then stands in.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

}  // namespace ferrowire::net
