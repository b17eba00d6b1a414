// A tunnel's listener and its accept loops.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "config/model.h"
#include "tunnel/hooks.h"
#include "tunnel/worker.h"

namespace ferrowire::tunnel {

// The listening socket for a listen address text ("0.0.0.0:8080",
// "[::1]:8443", ":8080" for every address, dual-stack). Returns the
// descriptor, or an error such as "listen tcp 127.0.0.1:80: bind: address
// already in use".
Result<int> ListenTcp(const std::string& addrText);

// A tunnel whose accept loops run: a reload hands them a new tunnel record
// and listen-side wrapper, which every client accepted afterwards gets.
// Clients accepted before keep what they were given.
class RunningTunnel {
 public:
  virtual ~RunningTunnel() = default;
  // Posts the swap to every worker's accept loop; `wrap` empty keeps the
  // current one (a plain listen side).
  virtual void Replace(std::shared_ptr<const config::Tunnel> t, WrapAccepted wrap) = 0;
};

// Starts tunnel `t`: checks the connect side's custom TLS text when "tls"
// is set (fatal on error), builds the listen side (TLS through tlsHooks()
// when listen "certs" is not empty), listens, and starts one accept loop on
// every worker. Each accepted client goes to handleConn on the worker that
// accepted it. Returns the error when the listener cannot come up; on
// success sets `running` (when given) to the handle of its accept loops.
Status initTunnel(const std::vector<Worker*>& workers, std::shared_ptr<const config::Tunnel> t,
                  bool mono, std::shared_ptr<RunningTunnel>* running = nullptr);

}  // namespace ferrowire::tunnel
