// Renewing a running tunnel's TLS material (on SIGHUP).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "config/model.h"
#include "net/worker.h"
#include "tls/tls_server.h"
#include "tunnel/tunnel_settings.h"

namespace ferrowire::tunnel {

// What new clients of a reloaded tunnel get: the settings of the record
// with the files' new texts and, for a TLS listen side, the wrapper built
// from them (empty for a plain listen side).
struct Reloaded {
  std::shared_ptr<const TunnelSettings> settings;
  tls::WrapAccepted wrap;
};

// Reads the tunnel's certificate, key and CA files again (relative paths
// from `workDir` when set) and builds what depends on them anew: its listen
// side, and its backend TLS material on every one of `workers`. The custom
// texts and addresses stay as parsed when the tunnel started. Any problem
// is the error, and the tunnel is to keep what it has.
Result<Reloaded> ReloadTunnel(const TunnelSettings& current, const std::string& workDir,
                              const std::vector<net::Worker*>& workers);

}  // namespace ferrowire::tunnel
