/*
 * Runs ClientHasLeft against each client action, on a plain connection and under a TLS layer whose
 * handshake has not run. Perform waits for the relay end to notice the action first.
 */
#include "tunnel/handle_conn.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include "net/loopback.h"
#include "tls/tls_layer.h"

namespace ferrowire::tunnel {
namespace {

using namespace ferrowire::net;
using tls::NewSsl;
using tls::TlsLayer;

enum class Act { Nothing, Send, SendAndEnd, End, Reset };

// Does `act` on the client's end and waits until the worker's end has seen it.
void Perform(Act act, int app, int relay) {
  if (act == Act::Send || act == Act::SendAndEnd) {
    ASSERT_EQ(::send(app, "hi", 2, 0), 2);
  }
  if (act == Act::SendAndEnd || act == Act::End) ::shutdown(app, SHUT_WR);
  if (act == Act::Reset) {
    // Linger with a zero timeout makes close send a reset.
    linger l{1, 0};
    ::setsockopt(app, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(app);
  }
  if (act == Act::Nothing) return;
  // For SendAndEnd, POLLIN could fire on the bytes alone, before the end has arrived.
  short want = act == Act::Send ? POLLIN : POLLRDHUP;
  pollfd p{relay, want, 0};
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
}

TEST(ClientHasLeft, ResetsAndEndsWithNothingToRelay) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  struct Case {
    Act act;
    bool plainLeft;      // a plain client
    bool handshakeLeft;  // a client that still owes its TLS handshake
  };
  // SendAndEnd splits the columns: a plain client's "hi" must still be relayed, but an ended
  // client cannot finish a handshake.
  const Case cases[] = {
      {Act::Nothing, false, false},     {Act::Send, false, false}, {Act::SendAndEnd, false, true},
      {Act::End, true, true},           {Act::Reset, true, true},
  };
  Worker w;
  for (const Case& c : cases) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(static_cast<int>(c.act) * 2 + tls);
      net::testing::TcpPair pair = net::testing::MakePair(w);
      int relay = pair.relay.get();
      Conn conn(std::move(pair.relay));
      if (tls) conn.layer = std::make_unique<TlsLayer>(NewSsl(ctx.get(), relay), nullptr, true);
      Perform(c.act, pair.app, relay);
      EXPECT_EQ(ClientHasLeft(conn), tls ? c.handshakeLeft : c.plainLeft);
      // Perform already closed this end for Reset; a second close could hit a reused descriptor
      // number.
      if (c.act != Act::Reset) ::close(pair.app);
    }
  }
}

}  // namespace
}  // namespace ferrowire::tunnel
