// The relay between a client connection and its backend connection.
#pragma once

#include <chrono>
#include <memory>

#include "tunnel/conn.h"
#include "tunnel/conn_track.h"
#include "tunnel/worker.h"

namespace ferrowire::tunnel {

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
// sockets belong to. `track`, when given, ends with the connection (its
// line says how).
void pipeAndClose(Worker& w, Conn client, Conn backend, std::unique_ptr<ConnTrack> track = nullptr);

// 60 s; the environment variable FERROWIRE_TEST_HALF_CLOSED_IDLE_MS, meant
// for tests, may shorten it (1 to 60000 milliseconds).
std::chrono::milliseconds HalfClosedIdleLimit();

}  // namespace ferrowire::tunnel
