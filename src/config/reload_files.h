// Reading a running tunnel's certificate, key and CA files again.
#pragma once

#include <string>

#include "base/result.h"
#include "config/model.h"

namespace ferrowire::config {

// Whether a reload renews anything of the tunnel: its listen side is TLS
// (listen "certs" not empty) or its connect side is ("tls" true).
bool HasTlsMaterial(const Tunnel& t);

// `current` with the text of every certificate, key and CA file of its TLS
// sides read again from the paths it was loaded from (a relative one is
// read from `workDir` when that is not empty). Every pair must load with
// its "passphrase" (nothing is asked for) and every CA file must hold a
// certificate. The first problem is the error, and names its file:
// "open /etc/x.key: no such file or directory", "server certificate
// /etc/x.crt: tls: private key does not match public key", "CA certificate
// file /etc/ca.crt: no certificate in it".
Result<Tunnel> ReloadTunnelFiles(const Tunnel& current, const std::string& workDir);

}  // namespace ferrowire::config
