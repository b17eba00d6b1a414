// Listening sockets and the accept loop each worker runs on its own
// descriptor of a listener.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "net/conn_limit.h"
#include "net/socket.h"
#include "net/worker.h"

namespace ferrowire::net {

// The listening socket for a listen address text ("0.0.0.0:8080",
// "[::1]:8443", ":8080" for every address, dual-stack). Returns the
// descriptor, or an error such as "listen tcp 127.0.0.1:80: bind: address
// already in use".
Result<int> ListenTcp(const std::string& addrText);

struct AcceptHandlers {
  // A new client, non-blocking and close-on-exec, with the listener's
  // socket options. Owns a slot of the limit when there is one.
  std::function<void(Socket client)> accepted;
  // accept4 failed with `err` (out of descriptors and the like); the loop
  // tries again after a growing pause.
  std::function<void(int err)> failed;
};

// Starts accepting on listening descriptor `fd` (which the loop then owns)
// on worker `w`; call on the worker's thread. With `limit`, a slot is taken
// before each accept, and at the limit the loop waits (the clients stay in
// the kernel's backlog) until a slot is given back. The loop runs until the
// worker stops. Fails (and closes `fd`) when the descriptor cannot be used:
// "listen tcp <addrText>: <reason>".
Status StartAccepting(Worker& w, int fd, const std::string& addrText, std::shared_ptr<ConnLimit> limit,
                      AcceptHandlers handlers);

}  // namespace ferrowire::net
