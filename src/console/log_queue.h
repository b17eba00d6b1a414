// Standard error without waiting for its reader.
//
// Before StartLogThread, WriteErr writes at once (start-up, fatal reports,
// --showcfg). From then on it hands its bytes to one log thread that writes
// them in order, so that a reader that stops reading (a stuck journal, a
// pager nobody scrolls) never stops the thread that logged: what does not
// fit in the queue (kLogQueueBytes) is dropped and counted, and the log
// thread says how many lines it dropped once it can write again.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace ferrowire::console {

inline constexpr size_t kLogQueueBytes = size_t{1} << 20;

// Starts the log thread (once; later calls do nothing).
void StartLogThread();

// Queues `text` when the log thread runs and returns true; returns false
// (nothing queued) before it runs. Never blocks on the reader.
bool QueueErr(std::string_view text);

// Waits until everything queued so far has been written, for at most
// `limit`: a reader that never reads again cannot hold the caller longer.
void FlushLog(std::chrono::milliseconds limit);

// Lines dropped so far because the queue was full.
size_t DroppedLogLines();

}  // namespace ferrowire::console
