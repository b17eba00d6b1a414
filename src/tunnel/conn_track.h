// What a tunnel keeps about each of its connections beyond the relay
// itself: its slot under the listen side's "max-connections" (a
// net::ConnLimit), and the facts of the connection line printed at its end
// when "log-connections" is set. Tunnels that use neither carry no record
// at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "config/model.h"
#include "net/conn.h"
#include "net/conn_limit.h"
#include "net/relay.h"

namespace ferrowire::tunnel {

// How a connection ended.
enum class ConnEnd {
  Closed,           // both directions ended in order
  Reset,            // a read or write failed, or the peer reset
  TimedOut,         // one of the connection's timers ran out
  HandshakeFailed,  // the client's TLS handshake failed (detail: the reason)
  DialFailed,       // the backend could not be reached (detail: the error)
};

// One connection's record, from its accept to its end.
struct ConnTrack {
  std::shared_ptr<net::ConnLimit> limit;  // the slot held, or null
  // Set only when the connection line is wanted.
  bool log = false;
  std::shared_ptr<const config::Tunnel> tunnel;
  std::chrono::steady_clock::time_point start;
  std::string client;   // the client's address
  std::string backend;  // the backend's address as dialled or connected
  uint64_t up = 0;      // bytes delivered to the backend
  uint64_t down = 0;    // bytes delivered to the client

  ConnTrack() = default;
  ConnTrack(const ConnTrack&) = delete;
  ConnTrack& operator=(const ConnTrack&) = delete;
  ~ConnTrack();  // gives the slot back
};

// The connection line of a connection that ended as `end` (`detail` is the
// reason of a failed handshake or dial). `clientSide` and `backendSide` are
// the connections whose TLS details it shows (either may be null).
std::string ConnectionLine(const ConnTrack& t, const net::Conn* clientSide, const net::Conn* backendSide,
                           ConnEnd end, std::string_view detail);

// Ends the record: prints its line when wanted and gives its slot back.
// Later calls do nothing.
void EndConnection(std::unique_ptr<ConnTrack>& t, const net::Conn* clientSide, const net::Conn* backendSide,
                   ConnEnd end, std::string_view detail = {});

// Ends the record when the relay ends: its byte counts, and a failed
// client handshake as the reason when the relay did not end in order.
// Empty when there is no record.
net::RelayDone EndWithRelay(std::unique_ptr<ConnTrack> t);

// The reason a connection's TLS handshake failed, or empty when it did not
// fail (or the connection has no TLS).
std::string HandshakeFailure(const net::Conn& c);

}  // namespace ferrowire::tunnel
