// Dialling a backend with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/move_only_function.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/endpoint.h"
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

using DialDone = MoveOnlyFunction<void(Result<Conn>)>;

// Gives up a dial that is still running: whatever it opened is closed at
// once and `done` is dropped without being called. Does nothing once the
// dial has finished (its `done` may then still be on its way). Empty when
// there was nothing to give up. Call it on the dial's worker only.
using DialAbort = std::function<void()>;

// A backend address text worked out once for all its dials: the host to
// look up (its IP address already, when it is a literal) and the port, or
// the error every dial of it fails with ("dial tcp: address ...").
struct DialTarget {
  std::string text;  // as dialled, for messages
  std::string host;  // "localhost" for an empty host
  uint16_t port = 0;
  std::optional<IpAddress> ip;
  std::optional<Error> error;
};
DialTarget ParseDialTarget(std::string addrText);

// Connects to `target` over TCP on the worker's loop, trying every
// resolved address in order within `limit`, then calls `done` on that loop.
// Error texts: "dial tcp 127.0.0.1:9: connect: connection refused", "dial
// tcp 127.0.0.1:9: i/o timeout". The second form parses `addrText`
// ("host:port", "[v6]:port") for this one dial.
DialAbort DialPlain(Worker& w, std::shared_ptr<const DialTarget> target, DialLimit limit, DialDone done);
DialAbort DialPlain(Worker& w, const std::string& addrText, DialLimit limit, DialDone done);

// TCP options every relayed socket gets: no Nagle delay, keep-alive.
// Accepted sockets inherit them from their listener.
void TuneFd(int fd);

}  // namespace ferrowire::net
