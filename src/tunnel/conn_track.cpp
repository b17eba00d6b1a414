/*
 * Reports how a tunnel connection ended and releases its tracking record. EndWithRelay packs the
 * record into the callback that the relay runs with its byte counts and outcome; the callback
 * settles the cause and passes everything to EndConnection. That prints the line if logging is on
 * and then destroys the record, which gives back its place in the limit.
 */
#include "tunnel/conn_track.h"

#include <array>
#include <cstdio>

#include "console/messages.h"

namespace ferrowire::tunnel {

using net::Conn;

// Tied to destruction so that a record dropped without a report still gives its place back.
ConnTrack::~ConnTrack() {
  if (limit) limit->Give();
}

namespace {

std::string sideText(const std::string& address, const Conn* c) {
  if (c == nullptr || c->layer == nullptr) return address;
  std::string details = c->layer->details();
  return details.empty() ? address : address + " (" + details + ")";
}

std::string endText(ConnEnd end, std::string_view detail) {
  // `detail` is used by the two failure cases only.
  switch (end) {
    case ConnEnd::Closed: return "closed";
    case ConnEnd::Reset: return "reset";
    case ConnEnd::TimedOut: return "timed out";
    case ConnEnd::HandshakeFailed: return "handshake failed: " + std::string(detail);
    case ConnEnd::DialFailed: return "dial failed: " + std::string(detail);
  }
  return "closed";
}

std::string secondsText(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char buf[32];
  // Padding to three digits matters: 5007 ms gives "5.007", not "5.7". Fractions of a millisecond
  // are cut off.
  std::snprintf(buf, sizeof buf, "%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return buf;
}

// Placeholders are filled by position, so their order and number must match lineArgs.
constexpr std::string_view kLineTemplate =
    "Tunnel %s: client %s, backend %s, %d bytes up, %d bytes down, %s s, %s.";

std::array<console::FmtArg, 7> lineArgs(const ConnTrack& t, const Conn* clientSide, const Conn* backendSide,
                                        ConnEnd end, std::string_view detail) {
  return {console::FmtArg(t.tunnel->Name()),
          console::FmtArg(sideText(t.client, clientSide)),
          console::FmtArg(sideText(t.backend, backendSide)),
          console::FmtArg(static_cast<unsigned long>(t.up)),
          console::FmtArg(static_cast<unsigned long>(t.down)),
          console::FmtArg(secondsText(std::chrono::steady_clock::now() - t.start)),
          console::FmtArg(endText(end, detail))};
}

}  // namespace

std::string ConnectionLine(const ConnTrack& t, const Conn* clientSide, const Conn* backendSide, ConnEnd end,
                           std::string_view detail) {
  auto args = lineArgs(t, clientSide, backendSide, end, detail);
  return console::RenderConnectionLine(kLineTemplate, args);
}

void EndConnection(std::unique_ptr<ConnTrack>& t, const Conn* clientSide, const Conn* backendSide, ConnEnd end,
                   std::string_view detail) {
  // The reset below leaves the caller's pointer null, so a second call for the same connection
  // does nothing.
  if (!t) return;
  if (t->log) {
    auto args = lineArgs(*t, clientSide, backendSide, end, detail);
    console::OutputConnectionLine(kLineTemplate, args);
  }
  t.reset();
}

net::RelayDone EndWithRelay(std::unique_ptr<ConnTrack> t) {
  if (!t) return nullptr;
  // The lambda owns the record, so discarding it uncalled also frees the record, without a line.
  // It is mutable because EndConnection resets the captured pointer.
  return [t = std::move(t)](const Conn& client, const Conn& backend, const net::RelayResult& r) mutable {
    t->up = r.up;
    t->down = r.down;
    ConnEnd end = r.end == net::RelayEnd::Closed  ? ConnEnd::Closed
                  : r.end == net::RelayEnd::Reset ? ConnEnd::Reset
                                                  : ConnEnd::TimedOut;
    // The client's handshake may run inside the relay, so its failure can surface as a reset or
    // timeout; the handshake error then replaces that cause. A normal close is not checked.
    std::string failure = end == ConnEnd::Closed ? std::string() : HandshakeFailure(client);
    if (!failure.empty()) end = ConnEnd::HandshakeFailed;
    EndConnection(t, &client, &backend, end, failure);
  };
}

std::string HandshakeFailure(const Conn& c) { return c.layer ? c.layer->handshakeError() : std::string(); }

}  // namespace ferrowire::tunnel
