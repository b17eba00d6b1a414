#include "tls/tls_client.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/keypair.h"
#include "console/messages.h"
#include "net/address.h"
#include "tls/pinning.h"
#include "net/proxy_header.h"
#include "tls/tls_layer.h"
#include "tls/tls_settings.h"

namespace ferrowire::tls {

using net::Conn;
using net::DialAbort;
using net::DialDone;
using net::DialLimit;
using net::Io;
using net::IoResult;
using net::Worker;


namespace {

using Clock = std::chrono::steady_clock;

// What one backend connection's callbacks read; owned by its TLS layer.
struct DialState {
  std::shared_ptr<const config::Tunnel> tunnel;
  std::shared_ptr<const ClientSetup> setup;
  std::string serverName;
  bool pin = false;
  bool pinFailed = false;
  bool resumeOffered = false;  // the setup's kept session was offered
};

// Builds the setup of `t`'s connect side, warning about each part that does
// not load, in the order pairs, authorities, custom settings. `clean` is
// cleared when a warning was given.
std::shared_ptr<const ClientSetup> buildSetup(const config::Tunnel& t, bool skip, bool mono, bool& clean) {
  const config::TCPConnect& c = t.Connect;
  auto setup = std::make_shared<ClientSetup>();
  if (c.Certs) {
    for (size_t i = 0; i < c.Certs->size(); ++i) {
      const auto& pair = (*c.Certs)[i];
      auto kp = config::X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
      if (!kp) {
        clean = false;
        console::CheckError(kp.error(), false, console::kWarning, mono,
                            "Failed to load client certificate and private key: %s - %d.",
                            {t.Name(), static_cast<long>(i)});
        continue;
      }
      setup->pairs.push_back(std::move(*kp));
    }
  }
  if (c.CACerts && !c.CACerts->empty() && !skip) {
    std::vector<X509Ptr> certs;
    bool warned = false;
    if (c.CADatas) certs = LoadCaCerts(*c.CADatas, mono, &warned);
    if (warned) clean = false;
    setup->store = MakeStore(certs);
  }
  // Already checked when the tunnel started.
  Status custom = applyCustom(c.Custom, setup->settings);
  if (custom) clean = false;
  console::CheckError(custom, false, console::kWarning, mono, "Tunnel %s connect settings is invalid.",
                      {t.Name()});
  return setup;
}

}  // namespace

std::shared_ptr<const ClientSetup> ClientSetupFor(const std::shared_ptr<const config::Tunnel>& t, bool mono) {
  bool skip = t->Connect.ServerVerify == "skip";
  struct Kept {
    std::weak_ptr<const config::Tunnel> tunnel;
    bool owned = false;
    std::shared_ptr<const ClientSetup> setup;
  };
  thread_local std::unordered_map<const config::Tunnel*, Kept> kept;
  auto it = kept.find(t.get());
  if (it != kept.end() && (!it->second.owned || it->second.tunnel.lock() == t)) return it->second.setup;
  bool clean = true;
  auto setup = buildSetup(*t, skip, mono, clean);
  if (clean) {
    std::erase_if(kept, [](const auto& entry) { return entry.second.owned && entry.second.tunnel.expired(); });
    kept[t.get()] = Kept{t, t.use_count() > 0, setup};
  }
  return setup;
}

namespace {

int stateIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

DialState* stateOf(SSL* ssl) { return static_cast<DialState*>(SSL_get_ex_data(ssl, stateIndex())); }

// Standard verification (unless skipped), then the pinning check.
int verifyServer(X509_STORE_CTX* sctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE) return 1;
  if (X509_verify_cert(sctx) <= 0) return 0;
  DialState* st = stateOf(ssl);
  if (st == nullptr || !st->pin) return 1;
  Status err = CheckServerPinned(X509_STORE_CTX_get0_cert(sctx), X509_STORE_CTX_get0_chain(sctx),
                                 *st->tunnel);
  if (!err) return 1;
  st->pinFailed = true;
  X509_STORE_CTX_set_error(sctx, X509_V_ERR_CERT_REJECTED);  // bad_certificate alert
  return 0;
}

// Offers the first pair that suits the backend's certificate request (a key
// it can verify, issued by one of the authorities it names), or none.
int chooseClientCert(SSL* ssl, void*) {
  DialState* st = stateOf(ssl);
  if (st == nullptr || st->setup->pairs.empty()) return 1;
  std::vector<uint16_t> sigalgs;
  int n = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  for (int i = 0; i < n; ++i) {
    unsigned char raw[2];
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &raw[0], &raw[1]);
    // rsig, rhash are the two bytes of the scheme code.
    sigalgs.push_back(static_cast<uint16_t>((raw[1] << 8) | raw[0]));
  }
  const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(ssl);
  if (cas == nullptr || sk_X509_NAME_num(cas) == 0) cas = SSL_get_client_CA_list(ssl);
  for (const auto& pair : st->setup->pairs) {
    if (!KeyFitsSigalgs(pair.key.get(), sigalgs)) continue;
    bool issuerFits = cas == nullptr || sk_X509_NAME_num(cas) == 0;
    for (const auto& cert : pair.chain) {
      if (issuerFits) break;
      X509_NAME* issuer = X509_get_issuer_name(cert.get());
      for (int i = 0; i < sk_X509_NAME_num(cas) && !issuerFits; ++i) {
        issuerFits = X509_NAME_cmp(issuer, sk_X509_NAME_value(cas, i)) == 0;
      }
    }
    if (!issuerFits) continue;
    return UsePair(ssl, pair) ? 1 : 0;
  }
  return 1;  // nothing fits: answer with no certificate
}

// Keeps a session the backend gave (at the end of a TLS 1.2 handshake, or
// a TLS 1.3 ticket read later by the relay) for the next dial of the setup.
// A copy: OpenSSL marks the connection's own session as not resumable when
// the connection ends without both close_notify alerts, and many backends
// close without theirs (TLS 1.1 and later do not ask for that).
int keepSession(SSL* ssl, SSL_SESSION* session) {
  DialState* st = stateOf(ssl);
  if (st == nullptr || !st->setup || st->setup->settings.sessionTicketsDisabled) return 0;
  if (!SSL_SESSION_is_resumable(session)) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) st->setup->session.reset(copy);
  return 0;  // the connection keeps its reference
}

// The kept session of `setup` while it can still be resumed, else null
// (keepSession keeps none when session tickets are disabled).
SSL_SESSION* sessionToResume(const ClientSetup& setup) {
  SSL_SESSION* s = setup.session.get();
  if (s == nullptr) return nullptr;
  if (SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s) <= static_cast<long>(std::time(nullptr))) {
    setup.session.reset();
    return nullptr;
  }
  return s;
}

// The one client context all backend connections start from; every setting
// of a tunnel is made on the connection itself. Sessions are kept by each
// tunnel's setup, not in the context.
SSL_CTX* baseClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c, keepSession);
    SSL_CTX_set1_cert_store(c, SystemRoots());
    SSL_CTX_set_cert_verify_callback(c, verifyServer, nullptr);
    return c;
  }();
  return ctx;
}

class TlsDialOp : public std::enable_shared_from_this<TlsDialOp> {
 public:
  TlsDialOp(Worker& w, std::shared_ptr<DialState> st, SslPtr ssl, bool smallRecords, DialDone done)
      : w_(w), st_(std::move(st)), ssl_(std::move(ssl)), smallRecords_(smallRecords),
        wait_(&TlsDialOp::onReady, this, 0), timer_(&TlsDialOp::onTimeout, this), done_(std::move(done)) {}

  void start(const std::string& addrText, DialLimit limit, std::string preface) {
    if (limit && limit->count() > 0) deadline_ = net::DialDeadline(Clock::now(), *limit);
    abortConnect_ = net::DialPlain(w_, addrText, limit,
                                   [self = shared_from_this(), preface = std::move(preface)](Result<Conn> conn) {
      self->abortConnect_ = nullptr;
      if (!conn) return self->finish(std::unexpected(conn.error()));
      self->conn_.emplace(std::move(*conn));
      if (!preface.empty()) {
        if (Status err = net::SendProxyHeader(*self->conn_, preface)) return self->finish(std::unexpected(*err));
      }
      self->handshakeStart();
    });
  }

  // Quietly, without calling `done`: the connect or the handshake stops
  // and its socket is closed.
  void abort() {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (abortConnect_) std::exchange(abortConnect_, nullptr)();
    if (conn_) net::CloseConn(*conn_);
    done_ = DialDone{};
  }

 private:
  void handshakeStart() {
    if (deadline_) timer_.arm(w_.loop, *deadline_);
    MakeNonBlocking(*conn_);
    if (SSL_set_fd(ssl_.get(), conn_->fd()) != 1) return finish(Fail("tls: cannot attach to the socket"));
    step();
  }

  void step() {
    if (finished_) return;
    ERR_clear_error();
    int ret = SSL_do_handshake(ssl_.get());
    if (ret == 1) {
      auto layer = std::make_unique<TlsLayer>(std::move(ssl_), st_, smallRecords_);
      Conn c(std::move(conn_->sock), std::move(layer));
      c.watch = std::move(conn_->watch);  // registered already
      c.nonBlocking = true;
      return finish(std::move(c));
    }
    IoResult r = MapSslResult(ssl_.get(), ret);
    if (r.status == Io::WantRead || r.status == Io::WantWrite) {
      net::Readiness want = r.status == Io::WantRead ? net::Readiness::Read : net::Readiness::Write;
      conn_->watch.notReady(want);
      net::WaitReady(w_.loop, *conn_, want, wait_, shared_from_this());
      return;
    }
    // A handshake that offered the kept session and failed: not offered again.
    if (st_->resumeOffered) st_->setup->session.reset();
    if (st_->pinFailed) return finish(Fail(std::string(kServerPinError)));
    finish(Fail(HandshakeErrorText(ssl_.get(), ret, st_->serverName)));
  }

  static void onReady(void* ctx, int, int err) {
    auto* self = static_cast<TlsDialOp*>(ctx);
    if (self->finished_) return;
    if (err != 0) {
      return self->finish(Fail("tls: handshake: " + net::ErrnoText(err), {err, std::generic_category()}));
    }
    self->step();
  }

  static void onTimeout(void* ctx, int) {
    auto* self = static_cast<TlsDialOp*>(ctx);
    if (self->finished_) return;
    self->finish(Fail("tls: handshake timed out", std::make_error_code(std::errc::timed_out)));
  }

  void finish(Result<Conn> r) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (!r && conn_) net::CloseConn(*conn_);  // the TCP connection ends with the handshake
    w_.loop.post([self = shared_from_this(), r = std::move(r)]() mutable {
      if (self->done_) self->done_(std::move(r));
    });
  }

  Worker& w_;
  std::shared_ptr<DialState> st_;
  SslPtr ssl_;
  bool smallRecords_;
  net::ReadyWait wait_;
  net::Timer timer_;
  DialDone done_;
  DialAbort abortConnect_;  // while the TCP connection is being made
  std::optional<Conn> conn_;
  std::optional<Clock::time_point> deadline_;
  bool finished_ = false;
};

}  // namespace

bool IsIpLiteral(const std::string& name) {
  return static_cast<bool>(net::ParseIp(name));
}

DialAbort DialTls(Worker& w, const std::string& addrText, DialLimit limit,
                  std::shared_ptr<const config::Tunnel> t, bool mono, std::string preface, DialDone done) {
  const config::TCPConnect& c = t->Connect;
  auto st = std::make_shared<DialState>();
  st->tunnel = t;
  auto fail = [&](std::string text) {
    w.loop.post([done = std::move(done), text = std::move(text)]() mutable {
      done(Fail(std::move(text)));
    });
  };

  // The server name: sent as SNI unless it is an IP address, and what the
  // backend's certificate is checked against unless verification is skipped.
  std::string serverName = c.ServerName.empty() ? c.Addr : c.ServerName;
  bool skip = c.ServerVerify == "skip";
  st->serverName = serverName;
  SslPtr ssl(SSL_new(baseClientContext()));
  if (!ssl) {
    fail("tls: cannot create a connection");
    return {};
  }
  SSL* s = ssl.get();
  SSL_set_mode(s, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                      SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_options(s, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_read_ahead(s, 1);  // as NewSsl: one read(2) per record
  SSL_set_connect_state(s);
  bool ip = IsIpLiteral(serverName);
  if (!ip && !serverName.empty()) SSL_set_tlsext_host_name(s, serverName.c_str());
  if (skip) {
    SSL_set_verify(s, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_set_verify(s, SSL_VERIFY_PEER, nullptr);
    if (serverName.empty()) {
      fail("tls: no server name to check the backend's certificate against");
      return {};
    }
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), serverName.c_str())
                : SSL_set1_host(s, serverName.c_str());
    if (ok != 1) {
      ERR_clear_error();
      fail("tls: invalid server name \"" + serverName + "\"");
      return {};
    }
    // Names come from the DNS and IP entries only, never from the subject's
    // common name.
    X509_VERIFY_PARAM_set_hostflags(SSL_get0_param(s), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  }

  // Client certificates, the "ca" authorities and the custom settings.
  st->setup = ClientSetupFor(t, mono);
  const ClientSetup& setup = *st->setup;
  SSL_set_cert_cb(s, chooseClientCert, nullptr);
  if (setup.store) SSL_set1_verify_cert_store(s, setup.store.get());

  // Pinning ("server-verify": "cert").
  st->pin = c.ServerVerify == "cert";

  if (Status err = ApplyClientSettings(s, setup.settings)) {
    fail(err->text);
    return {};
  }
  // Each dial resumes a copy of its own, for the reason keepSession copies.
  if (SSL_SESSION* kept = sessionToResume(setup)) {
    SslSessionPtr copy(SSL_SESSION_dup(kept));
    st->resumeOffered = copy && SSL_set_session(s, copy.get()) == 1;
  }

  SSL_set_ex_data(s, stateIndex(), st.get());
  auto op = std::make_shared<TlsDialOp>(w, st, std::move(ssl), !setup.settings.dynamicRecordSizingDisabled,
                                        std::move(done));
  op->start(addrText, limit, std::move(preface));
  return [weak = std::weak_ptr<TlsDialOp>(op)] {
    if (auto op = weak.lock()) op->abort();
  };
}

}  // namespace ferrowire::tls
