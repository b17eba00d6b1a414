// The relay between a client connection and its backend connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/move_only_function.h"
#include "net/conn.h"
#include "net/worker.h"

namespace ferrowire::net {

// How a relay ended.
enum class RelayEnd {
  Closed,    // both directions ended in order
  Reset,     // a read or write failed, or a peer reset
  TimedOut,  // the handshake deadline or the half-closed idle limit passed
};

struct RelayResult {
  RelayEnd end = RelayEnd::Reset;
  uint64_t up = 0;    // bytes delivered to the backend
  uint64_t down = 0;  // bytes delivered to the client
};

using RelayDone = MoveOnlyFunction<void(const Conn& client, const Conn& backend, const RelayResult& r)>;

// Copies bytes both ways on worker `w` until both directions have ended,
// then closes the backend connection and then the client connection.
// When a direction reaches an orderly end of stream, the end is passed on
// (the destination's sending side is shut down) while the other direction
// keeps running. A read or write error, or a reset, in either direction
// closes both at once. Plain TCP on both sides moves bytes with splice(2)
// through a pipe borrowed from the worker; otherwise through a borrowed
// buffer. An idle connection holds neither. Once one direction has ended,
// the other may move no byte for HalfClosedIdleLimit() before both close.
// A client whose layer has a handshake deadline (TLS listeners) is closed,
// with its backend, when its handshake has not finished by then. Returns at
// once; the relay runs on the worker's loop, which must be the one the
// sockets belong to. `done`, when given, is called once the relay ends,
// before the sockets close (so that their layers can still be asked for
// their details).
void pipeAndClose(Worker& w, Conn client, Conn backend, RelayDone done = nullptr);

// 60 s; the environment variable FERROWIRE_TEST_HALF_CLOSED_IDLE_MS, meant
// for tests, may shorten it (1 to 60000 milliseconds).
std::chrono::milliseconds HalfClosedIdleLimit();

}  // namespace ferrowire::net
