// A tunnel's listener and its accept loops.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/model.h"
#include "console/messages.h"
#include "net/worker.h"
#include "tls/tls_server.h"
#include "tunnel/tunnel_settings.h"

namespace ferrowire::tunnel {

// A tunnel whose accept loops run: a reload hands them new tunnel settings
// and listen-side wrapper, which every client accepted afterwards gets.
// Clients accepted before keep what they were given.
class RunningTunnel {
 public:
  virtual ~RunningTunnel() = default;
  // Posts the swap to every worker's accept loop; `wrap` empty keeps the
  // current one (a plain listen side).
  virtual void Replace(std::shared_ptr<const TunnelSettings> s, tls::WrapAccepted wrap) = 0;
};

// A new descriptor of `fd` (close-on-exec), or -1 with errno set.
using DupFd = int (*)(int fd);
int DupCloexec(int fd);

// One descriptor of listening socket `fd` per worker (`count` of them, `fd`
// itself the last; none, and `fd` closed, for no worker), all made before
// any is used. When a duplication fails, closes the ones made and `fd`
// itself, and returns the error ("listen tcp <text>: dup: ..."): no worker
// accepts on a tunnel that failed.
Result<std::vector<int>> DescriptorPerWorker(int fd, size_t count, const std::string& text,
                                             DupFd dup = DupCloexec);

// Starts the tunnel of `s` (made by PrepareTunnel for `workers`): builds
// the listen side (TLS when listen "certs" is not empty), listens, and
// starts one accept loop on every worker. Each accepted client goes to
// handleConn on the worker that accepted it. Returns the Error when the
// listener cannot come up, the Fatal report (exit code 2) when the listen
// custom TLS text is invalid; on success sets `running` (when given) to the
// handle of its accept loops.
std::optional<console::Failure> initTunnel(const std::vector<net::Worker*>& workers,
                                          std::shared_ptr<const TunnelSettings> s,
                                          std::shared_ptr<RunningTunnel>* running = nullptr);

}  // namespace ferrowire::tunnel
