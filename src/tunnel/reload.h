// Renewing a running tunnel's TLS material (on SIGHUP).
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "config/model.h"
#include "tls/tls_server.h"

namespace ferrowire::tunnel {

// What new clients of a reloaded tunnel get: the record with the files'
// new texts and, for a TLS listen side, the wrapper built from them (empty
// for a plain listen side).
struct Reloaded {
  std::shared_ptr<const config::Tunnel> tunnel;
  tls::WrapAccepted wrap;
};

// Reads the tunnel's certificate, key and CA files again (relative paths
// from `workDir` when set) and builds its listen side anew. Any problem is
// the error, and the tunnel is to keep what it has.
Result<Reloaded> ReloadTunnel(const config::Tunnel& current, const std::string& workDir, bool mono);

}  // namespace ferrowire::tunnel
