#include "tunnel/handle_conn.h"

#include "console/messages.h"
#include "tunnel/address.h"
#include "tunnel/dial.h"
#include "tunnel/hooks.h"
#include "tunnel/relay.h"

namespace ferrowire::tunnel {

TlsHooks& tlsHooks() {
  static TlsHooks hooks;
  return hooks;
}

void handleConn(Worker& w, Conn client, std::shared_ptr<const config::Tunnel> t, bool mono) {
  DialLimit limit = DialLimitOf(t->Connect.Timeout);
  std::string text = AddressText(t->Connect.Addr, t->Connect.Port);
  auto held = std::make_unique<Conn>(std::move(client));
  DialDone done = [&w, held = std::move(held), t, mono](Result<Conn> backend) mutable {
    if (!backend) {
      console::CheckError(backend.error(), false, console::kWarning, mono,
                          "Failed to dial to backend server: %s.", {t->Name()});
      CloseConn(*held);
      return;
    }
    pipeAndClose(w, std::move(*held), std::move(*backend));
  };
  if (t->Connect.ConnectTLS) {
    auto& dial = tlsHooks().dial;
    if (!dial) {
      done(Fail("dial tcp " + text + ": TLS is not available in this build"));
      return;
    }
    dial(w, text, limit, t, mono, std::move(done));
    return;
  }
  DialPlain(w, text, limit, std::move(done));
}

}  // namespace ferrowire::tunnel
