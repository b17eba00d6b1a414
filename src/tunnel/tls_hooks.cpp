/*
 * Stores both TLS functions in the object that tlsHooks() returns by reference.
 */
#include "tunnel/tls_hooks.h"

#include "tunnel/hooks.h"
#include "tunnel/tls_client.h"
#include "tunnel/tls_server.h"

namespace ferrowire::tunnel {

void InstallTlsHooks() {
  TlsHooks& h = tlsHooks();
  h.listener = MakeTlsListener;
  h.dial = DialTls;
}

}  // namespace ferrowire::tunnel
