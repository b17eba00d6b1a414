// Dialling a backend with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "net/conn.h"
#include "net/worker.h"

namespace ferrowire::net {

// Time allowed for a dial: absent means no limit of our own (the system's
// connect limits still apply); zero or less means already expired.
using DialLimit = std::optional<std::chrono::nanoseconds>;

// The limit for "timeout" seconds: none for 0, negative stays negative,
// and values past the largest duration saturate instead of overflowing.
DialLimit DialLimitOf(int64_t seconds);

// The time by which a dial with a positive `limit`, started at `now`, must
// be done: now + limit, or the clock's last time point where the sum would
// pass it (it saturates instead of wrapping around).
std::chrono::steady_clock::time_point DialDeadline(std::chrono::steady_clock::time_point now,
                                                   std::chrono::nanoseconds limit);

using DialDone = std::move_only_function<void(Result<Conn>)>;

// Gives up a dial that is still running: whatever it opened is closed at
// once and `done` is dropped without being called. Does nothing once the
// dial has finished (its `done` may then still be on its way). Empty when
// there was nothing to give up. Call it on the dial's worker only.
using DialAbort = std::function<void()>;

// Connects to `addrText` ("host:port", "[v6]:port") over TCP on the
// worker's loop, trying every resolved address in order within `limit`,
// then calls `done` on that loop. Error texts: "dial tcp 127.0.0.1:9:
// connect: connection refused", "dial tcp 127.0.0.1:9: i/o timeout".
DialAbort DialPlain(Worker& w, const std::string& addrText, DialLimit limit, DialDone done);

// TCP options every relayed socket gets: no Nagle delay, keep-alive.
// Accepted sockets inherit them from their listener.
void TuneFd(int fd);

}  // namespace ferrowire::net
