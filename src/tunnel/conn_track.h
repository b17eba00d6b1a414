// What a tunnel keeps about each of its connections beyond the relay
// itself: its slot under the listen side's "max-connections", and the
// facts of the connection line printed at its end when "log-connections"
// is set. Tunnels that use neither carry no record at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/model.h"
#include "tunnel/conn.h"

namespace ferrowire::tunnel {

// The connections one tunnel may hold at once, counted across all workers.
// An accept loop takes a slot before it accepts; at the limit it parks
// (the clients wait in the kernel's backlog) and is woken when a slot is
// given back. Taking and giving back are lock-free; only parking and
// waking a parked loop lock.
class ConnLimit {
 public:
  explicit ConnLimit(int64_t max) : max_(max) {}

  // True when a slot was free and is now taken.
  bool TryTake();
  // Gives a slot back and wakes every parked loop.
  void Give();
  // Parks `wake` until a slot is given back; returns false (without
  // parking) when a slot is free already, so the caller tries again.
  // `wake` runs on the thread that gives the slot back.
  bool Park(std::function<void()> wake);

  int64_t active() const { return active_.load(); }

 private:
  const int64_t max_;
  std::atomic<int64_t> active_{0};
  std::atomic<int> parkedCount_{0};
  std::mutex mutex_;
  std::vector<std::function<void()>> parked_;
};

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
  std::shared_ptr<ConnLimit> limit;  // the slot held, or null
  // Set only when the connection line is wanted.
  bool log = false;
  bool mono = false;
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
std::string ConnectionLine(const ConnTrack& t, const Conn* clientSide, const Conn* backendSide, ConnEnd end,
                           std::string_view detail);

// Ends the record: prints its line when wanted and gives its slot back.
// Later calls do nothing.
void EndConnection(std::unique_ptr<ConnTrack>& t, const Conn* clientSide, const Conn* backendSide, ConnEnd end,
                   std::string_view detail = {});

// The reason a connection's TLS handshake failed, or empty when it did not
// fail (or the connection has no TLS).
std::string HandshakeFailure(const Conn& c);

}  // namespace ferrowire::tunnel
