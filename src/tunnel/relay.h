// The relay between a client connection and its backend connection.
#pragma once

#include "tunnel/conn.h"
#include "tunnel/worker.h"

namespace ferrowire::tunnel {

// Copies bytes both ways on worker `w` until both directions have ended,
// then closes the backend connection and then the client connection.
// When a direction reaches an orderly end of stream, the end is passed on
// (the destination's sending side is shut down) while the other direction
// keeps running. A read or write error, or a reset, in either direction
// closes both at once. Plain TCP on both sides moves bytes with splice(2)
// through a pipe borrowed from the worker; otherwise through a borrowed
// buffer. An idle connection holds neither. Returns at once; the relay runs
// on the worker's loop, which must be the one the sockets belong to.
void pipeAndClose(Worker& w, Conn client, Conn backend);

}  // namespace ferrowire::tunnel
