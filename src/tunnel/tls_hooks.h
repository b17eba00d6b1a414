// Plugs the TLS listener and the TLS dial into the tunnel engine.
#pragma once

namespace ferrowire::tunnel {

// Sets tlsHooks(); call once before runDaemon starts the tunnels.
void InstallTlsHooks();

}  // namespace ferrowire::tunnel
