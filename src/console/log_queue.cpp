/*
 * Decouples threads that log from the reader of standard error. QueueErr appends to one bounded
 * buffer under a mutex, and a detached thread takes the whole buffer, unlocks and writes it, so a
 * stalled reader holds up that thread and not the callers. FlushLog waits on the same state until
 * it is drained or the time is up.
 */
#include "console/log_queue.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/write_all.h"
#include "console/messages.h"

namespace ferrowire::console {
namespace {

struct LogQueue {
  std::mutex m;
  std::condition_variable work;  // something to write
  std::condition_variable idle;  // everything queued has been written
  std::string queued;
  size_t droppedLines = 0;       // since the last report
  size_t droppedTotal = 0;
  bool writing = false;
};

LogQueue& queue() {
  static LogQueue* q = new LogQueue;  // outlives every thread that logs
  return *q;
}

std::atomic<bool> running{false};

constexpr std::string_view kDroppedLines = "%d log lines were dropped: standard error was not read in time.";

// Text without a line feed still counts as one line: "a\nb\n" gives 2, "abc" gives 1.
size_t linesIn(std::string_view text) {
  size_t n = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  return n > 0 ? n : 1;
}

void writeLoop() {
  LogQueue& q = queue();
  std::unique_lock lock(q.m);
  for (;;) {
    q.work.wait(lock, [&] { return !q.queued.empty() || q.droppedLines > 0; });
    std::string batch = std::move(q.queued);
    q.queued.clear();
    size_t dropped = std::exchange(q.droppedLines, 0);
    // Set before unlocking, because the buffer is already empty while the batch is still
    // unwritten; without it FlushLog would return too early.
    q.writing = true;
    lock.unlock();
    WriteAll(STDERR_FILENO, batch);
    if (dropped > 0) {
      const FmtArg count(static_cast<unsigned long>(dropped));
      // Written directly, not through QueueErr, where a full buffer could drop the report too.
      std::string line = RenderMessage(false, kWarning, kDroppedLines, std::span<const FmtArg>(&count, 1));
      WriteAll(STDERR_FILENO, WithPriority(Level::Warning, line, StderrIsJournal()));
    }
    lock.lock();
    q.writing = false;
    if (q.queued.empty() && q.droppedLines == 0) q.idle.notify_all();
  }
}

}  // namespace

void StartLogThread() {
  if (running.exchange(true)) return;
  std::thread(writeLoop).detach();
}

bool QueueErr(std::string_view text) {
  if (!running.load(std::memory_order_acquire)) return false;
  LogQueue& q = queue();
  {
    std::lock_guard lock(q.m);
    // Text is taken whole or dropped whole, so no line is cut at the limit.
    if (q.queued.size() + text.size() > kLogQueueBytes) {
      size_t n = linesIn(text);
      q.droppedLines += n;
      q.droppedTotal += n;
      return true;
    }
    q.queued.append(text);
  }
  q.work.notify_one();
  return true;
}

void FlushLog(std::chrono::milliseconds limit) {
  if (!running.load(std::memory_order_acquire)) return;
  LogQueue& q = queue();
  std::unique_lock lock(q.m);
  q.idle.wait_for(lock, limit, [&] { return q.queued.empty() && q.droppedLines == 0 && !q.writing; });
}

size_t DroppedLogLines() {
  std::lock_guard lock(queue().m);
  return queue().droppedTotal;
}

}  // namespace ferrowire::console
