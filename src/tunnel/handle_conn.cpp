#include "tunnel/handle_conn.h"

#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "console/messages.h"
#include "net/address.h"
#include "net/dial.h"
#include "net/proxy_header.h"
#include "net/loop.h"
#include "net/relay.h"
#include "tls/tls_client.h"
#include "tls/tls_server.h"

namespace ferrowire::tunnel {

using net::ClientAddresses;
using net::Conn;
using net::ConnLimit;
using net::DialAbort;
using net::DialDone;
using net::DialLimit;
using net::ProxyVersion;
using net::Readiness;
using net::ReadyWait;
using net::Worker;


bool ClientHasLeft(Conn& c) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  if (info.tcpi_state == TCP_CLOSE) return true;         // reset
  if (info.tcpi_state != TCP_CLOSE_WAIT) return false;  // still sending
  // It has ended its sending. A handshake it still owes can never finish;
  // otherwise what it sent before the end is still worth relaying.
  if (c.layer && c.layer->handshaking()) return true;
  // A layer that may hold bytes already (its handshake's last read took
  // more than the handshake) still has something to relay.
  if (c.layer && !c.layer->drained()) return false;
  char byte;
  for (;;) {
    ssize_t n = ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return n == 0;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

namespace {

// A record when the tunnel limits its connections or logs them, else null.
std::unique_ptr<ConnTrack> trackOf(const ClientAddresses& addrs, const std::shared_ptr<const config::Tunnel>& t,
                                   std::shared_ptr<ConnLimit> limit, const std::string& backendText) {
  bool log = config::globalConfig.LogConnections;
  if (!log && !limit) return nullptr;
  auto track = std::make_unique<ConnTrack>();
  track->limit = std::move(limit);
  if (!log) return track;
  track->log = true;
  track->tunnel = t;
  track->start = std::chrono::steady_clock::now();
  track->client = addrs.client ? net::EndpointText(*addrs.client) : "(unknown)";
  track->backend = backendText;
  return track;
}

// The address a backend connection reached, for its connection line.
void noteBackend(ConnTrack* track, Conn& backend) {
  if (track == nullptr || !track->log) return;
  if (auto ep = net::PeerEndpoint(backend.fd())) track->backend = net::EndpointText(*ep);
}

// Sends `header` first on a plain backend connection that has just come up.
DialDone withHeader(std::string header, DialDone done) {
  return [header = std::move(header), done = std::move(done)](Result<Conn> backend) mutable {
    if (backend) {
      if (Status err = net::SendProxyHeader(*backend, header)) {
        net::CloseConn(*backend);
        return done(Fail(*err));
      }
    }
    done(std::move(backend));
  };
}

// Starts the dial of a client's backend; returns what gives it up.
using StartDial = MoveOnlyFunction<DialAbort(DialDone)>;

// A client on its way to the relay: on a listener that checks client
// certificates its handshake comes first, then its backend is dialled. It
// watches the client meanwhile: one that leaves, fails its handshake or
// whose handshake deadline passes ends it at once, dial included, instead
// of holding a backend connection and handshake for nobody.
class PendingClient : public std::enable_shared_from_this<PendingClient> {
 public:
  PendingClient(Worker& w, Conn client, std::shared_ptr<const config::Tunnel> t, std::unique_ptr<ConnTrack> track,
                StartDial dial)
      : w_(w), client_(std::move(client)), t_(std::move(t)), track_(std::move(track)), dial_(std::move(dial)),
        wait_(&PendingClient::onReady, this, 0), deadline_(&PendingClient::onDeadline, this) {}

  // `handshakeFirst`: the client's TLS handshake, with its checks, must
  // finish before the dial starts; otherwise it runs later, in the relay.
  void start(bool handshakeFirst) {
    if (auto by = net::HandshakeDeadline(client_)) deadline_.arm(w_.loop, *by);
    if (!handshakeFirst) return dial();
    handshaking_ = true;
    handshakeStep();
  }

 private:
  static void onReady(void* ctx, int, int err) {
    auto* self = static_cast<PendingClient*>(ctx);
    if (self->settled_) return;
    if (err != 0) {
      // The dial goes on without the watch; a handshake cannot.
      if (self->handshaking_) self->abandon(ConnEnd::Reset);
      return;
    }
    if (self->handshaking_) return self->handshakeStep();
    self->check();
  }

  static void onDeadline(void* ctx, int) { static_cast<PendingClient*>(ctx)->abandon(ConnEnd::TimedOut); }

  void handshakeStep() {
    net::IoResult r = tls::HandshakeStep(client_);
    switch (r.status) {
      case net::Io::Done:
        handshaking_ = false;
        deadline_.cancel();  // its deadline was for the handshake only
        return dial();
      case net::Io::WantRead:
      case net::Io::WantWrite: {
        Readiness want = r.status == net::Io::WantRead ? Readiness::Read : Readiness::Write;
        client_.watch.notReady(want);  // the socket said EAGAIN
        net::WaitReady(w_.loop, client_, want, wait_, shared_from_this());
        return;
      }
      case net::Io::End:
      case net::Io::Failed:
        break;
    }
    std::string why = HandshakeFailure(client_);
    abandon(why.empty() ? ConnEnd::Reset : ConnEnd::HandshakeFailed, why);
  }

  void dial() {
    auto self = shared_from_this();  // a dial that fails at once settles us
    DialAbort abortDial = std::exchange(dial_, nullptr)(onDialled());
    if (settled_) return;
    abortDial_ = std::move(abortDial);
    check();
  }

  DialDone onDialled() {
    return [self = shared_from_this()](Result<Conn> backend) mutable { self->dialled(std::move(backend)); };
  }

  // Only after a look at the socket may a readiness wait start (an edge
  // that came earlier is not reported again).
  void check() {
    if (ClientHasLeft(client_)) return abandon(ConnEnd::Reset);
    net::WaitReady(w_.loop, client_, Readiness::Read, wait_, shared_from_this());
  }

  void abandon(ConnEnd why, std::string_view detail = {}) {
    if (settled_) return;
    auto self = shared_from_this();  // dropping the dial's callback may drop us
    settled_ = true;
    if (abortDial_) std::exchange(abortDial_, nullptr)();
    deadline_.cancel();
    EndConnection(track_, &client_, nullptr, why, detail);
    net::CloseConn(client_);
  }

  void dialled(Result<Conn> backend) {
    if (settled_) return;  // a backend that came too late closes as it goes
    settled_ = true;
    abortDial_ = nullptr;
    deadline_.cancel();
    // Ends the watch; the relay takes over the client's readiness.
    w_.loop.cancel(wait_);
    if (!backend) {
      console::CheckError(backend.error(), false, console::kWarning, "Failed to dial to backend server: %s.",
                          {t_->Name()});
      EndConnection(track_, &client_, nullptr, ConnEnd::DialFailed, backend.error().text);
      net::CloseConn(client_);
      return;
    }
    noteBackend(track_.get(), *backend);
    // The relay reads the client at once: a client that has finished its
    // handshake here may have sent its first bytes with its last flight,
    // and the TLS layer may hold them already, with no readiness to come.
    net::pipeAndClose(w_, std::move(client_), std::move(*backend), EndWithRelay(std::move(track_)));
  }

  Worker& w_;
  Conn client_;
  std::shared_ptr<const config::Tunnel> t_;
  std::unique_ptr<ConnTrack> track_;  // null unless the tunnel keeps records
  StartDial dial_;                    // until the dial starts
  ReadyWait wait_;
  net::Timer deadline_;
  DialAbort abortDial_;
  bool handshaking_ = false;
  bool settled_ = false;
};

}  // namespace

void handleConn(Worker& w, Conn client, std::shared_ptr<const TunnelSettings> s, std::shared_ptr<ConnLimit> connLimit) {
  ClientAddresses addrs;
  if (s->proxy != ProxyVersion::None || config::globalConfig.LogConnections) addrs = net::AddressesOf(client.fd());
  std::string header = net::ProxyHeader(s->proxy, addrs);
  auto track = trackOf(addrs, s->tunnel, std::move(connLimit), s->backend->text);
  StartDial dial = [&w, s, header = std::move(header)](DialDone done) mutable -> DialAbort {
    if (s->backendTls) {
      return tls::DialTls(w, s->backend, s->dialLimit, s->backendTls, std::move(header), std::move(done));
    }
    if (!header.empty()) done = withHeader(std::move(header), std::move(done));
    return net::DialPlain(w, s->backend, s->dialLimit, std::move(done));
  };
  bool handshakeFirst = !client.plain() && s->handshakeFirst;
  auto pending = std::make_shared<PendingClient>(w, std::move(client), s->tunnel, std::move(track), std::move(dial));
  pending->start(handshakeFirst);
}

}  // namespace ferrowire::tunnel
