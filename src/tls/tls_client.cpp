#include "tls/tls_client.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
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
  std::shared_ptr<const BackendTls> backend;
  std::shared_ptr<const ClientSetup> setup;
  bool pinFailed = false;
  bool resumeOffered = false;  // the setup's kept session was offered
};

}  // namespace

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
  if (st == nullptr || !st->backend->pin) return 1;
  Status err = CheckServerPinned(X509_STORE_CTX_get0_cert(sctx), X509_STORE_CTX_get0_chain(sctx),
                                 *st->backend->tunnel);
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
  if (st == nullptr || !st->setup || st->backend->settings.sessionTicketsDisabled) return 0;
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

// The context the dials of `b` on one worker start from: everything of a
// backend connection but its server name indication and its session is
// made here once. Sessions are kept by the setup, not in the context.
SslCtxPtr makeContext(const BackendTls& b, const ClientSetup& setup, Status& refused) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    refused = Error{"tls: cannot create a connection"};
    return ctx;
  }
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c, keepSession);
  SSL_CTX_set1_cert_store(c, SystemRoots());
  if (setup.store) SSL_CTX_set1_verify_cert_store(c, setup.store.get());
  SSL_CTX_set_cert_verify_callback(c, verifyServer, nullptr);
  SSL_CTX_set_cert_cb(c, chooseClientCert, nullptr);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                          SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_read_ahead(c, 1);  // as NewSsl: one read(2) per record
  if (b.skip) {
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(c);
    // Checked when `b` was made: the name is valid.
    if (b.ipName) {
      X509_VERIFY_PARAM_set1_ip_asc(param, b.serverName.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, b.serverName.c_str(), 0);
    }
    // Names come from the DNS and IP entries only, never from the subject's
    // common name.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  }
  refused = ApplyClientSettings(c, b.settings);
  ERR_clear_error();
  return ctx;
}

// Builds the setup of `b` for one worker, warning about each part that
// does not load, in the order pairs, authorities. `clean` is cleared when
// a warning was given.
std::shared_ptr<const ClientSetup> buildSetup(const BackendTls& b, bool& clean) {
  const config::Tunnel& t = *b.tunnel;
  const config::TCPConnect& c = t.Connect;
  auto setup = std::make_shared<ClientSetup>();
  if (c.Certs) {
    for (size_t i = 0; i < c.Certs->size(); ++i) {
      const auto& pair = (*c.Certs)[i];
      auto kp = config::X509KeyPair(pair.CertPem, pair.KeyPem, pair.Passphrase);
      if (!kp) {
        clean = false;
        console::CheckError(kp.error(), false, console::kWarning,
                            "Failed to load client certificate and private key: %s - %d.",
                            {t.Name(), static_cast<long>(i)});
        continue;
      }
      setup->pairs.push_back(std::move(*kp));
    }
  }
  if (c.CACerts && !c.CACerts->empty() && !b.skip) {
    std::vector<X509Ptr> certs;
    bool warned = false;
    if (c.CADatas) certs = LoadCaCerts(*c.CADatas, &warned);
    if (warned) clean = false;
    setup->store = MakeStore(certs);
  }
  setup->ctx = makeContext(b, *setup, setup->refused);
  if (!setup->ctx) clean = false;
  return setup;
}

class TlsDialOp : public std::enable_shared_from_this<TlsDialOp> {
 public:
  TlsDialOp(Worker& w, std::shared_ptr<DialState> st, SslPtr ssl, bool smallRecords, DialDone done)
      : w_(w), st_(std::move(st)), ssl_(std::move(ssl)), smallRecords_(smallRecords),
        wait_(&TlsDialOp::onReady, this, 0), timer_(&TlsDialOp::onTimeout, this), done_(std::move(done)) {}

  void start(std::shared_ptr<const net::DialTarget> target, DialLimit limit, std::string preface) {
    if (limit && limit->count() > 0) deadline_ = net::DialDeadline(Clock::now(), *limit);
    abortConnect_ = net::DialPlain(w_, std::move(target), limit,
                                   [self = shared_from_this(), preface = std::move(preface)](Result<Conn> conn) {
      self->abortConnect_ = nullptr;
      if (!conn) return self->finish(Fail(conn.error()));
      self->conn_.emplace(std::move(*conn));
      if (!preface.empty()) {
        if (Status err = net::SendProxyHeader(*self->conn_, preface)) return self->finish(Fail(*err));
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
    finish(Fail(HandshakeErrorText(ssl_.get(), ret, st_->backend->serverName)));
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

std::shared_ptr<const BackendTls> MakeBackendTls(std::shared_ptr<const config::Tunnel> t, TlsSettings settings,
                                                 const std::vector<net::Worker*>& workers) {
  auto b = std::make_shared<BackendTls>();
  const config::TCPConnect& c = t->Connect;
  b->settings = std::move(settings);
  b->serverName = c.ServerName.empty() ? c.Addr : c.ServerName;
  b->ipName = IsIpLiteral(b->serverName);
  b->sendSni = !b->ipName && !b->serverName.empty();
  b->skip = c.ServerVerify == "skip";
  b->pin = c.ServerVerify == "cert";
  if (!b->skip) {
    // The checks the dial's context makes, tried once on a parameter set
    // of its own.
    std::unique_ptr<X509_VERIFY_PARAM, SslDeleter<X509_VERIFY_PARAM_free>> param(X509_VERIFY_PARAM_new());
    if (b->serverName.empty()) {
      b->nameRefused = Error{"tls: no server name to check the backend's certificate against"};
    } else if ((b->ipName ? X509_VERIFY_PARAM_set1_ip_asc(param.get(), b->serverName.c_str())
                          : X509_VERIFY_PARAM_set1_host(param.get(), b->serverName.c_str(), 0)) != 1) {
      ERR_clear_error();
      b->nameRefused = Error{"tls: invalid server name \"" + b->serverName + "\""};
    }
  }
  for (const net::Worker* w : workers) b->kept.push_back(BackendTls::Kept{w, nullptr});
  b->tunnel = std::move(t);
  return b;
}

std::shared_ptr<const ClientSetup> ClientSetupFor(const BackendTls& b, const net::Worker& w) {
  const BackendTls::Kept* slot = nullptr;
  for (const auto& k : b.kept) {
    if (k.worker == &w) slot = &k;
  }
  if (slot != nullptr && slot->setup) return slot->setup;
  bool clean = true;
  auto setup = buildSetup(b, clean);
  if (clean && slot != nullptr) slot->setup = setup;
  return setup;
}

DialAbort DialTls(Worker& w, std::shared_ptr<const net::DialTarget> target, DialLimit limit,
                  std::shared_ptr<const BackendTls> b, std::string preface, DialDone done) {
  auto fail = [&](std::string text) {
    w.loop.post([done = std::move(done), text = std::move(text)]() mutable {
      done(Fail(std::move(text)));
    });
  };
  if (b->nameRefused) {
    fail(b->nameRefused->text);
    return {};
  }
  // Client certificates, the "ca" authorities and the custom settings.
  auto st = std::make_shared<DialState>();
  st->setup = ClientSetupFor(*b, w);
  st->backend = std::move(b);
  const ClientSetup& setup = *st->setup;
  if (setup.refused) {
    fail(setup.refused->text);
    return {};
  }
  SslPtr ssl(SSL_new(setup.ctx.get()));
  if (!ssl) {
    fail("tls: cannot create a connection");
    return {};
  }
  SSL* s = ssl.get();
  SSL_set_connect_state(s);
  if (st->backend->sendSni) SSL_set_tlsext_host_name(s, st->backend->serverName.c_str());
  // Each dial resumes a copy of its own, for the reason keepSession copies.
  if (SSL_SESSION* kept = sessionToResume(setup)) {
    SslSessionPtr copy(SSL_SESSION_dup(kept));
    st->resumeOffered = copy && SSL_set_session(s, copy.get()) == 1;
  }

  SSL_set_ex_data(s, stateIndex(), st.get());
  bool smallRecords = !st->backend->settings.dynamicRecordSizingDisabled;
  auto op = std::make_shared<TlsDialOp>(w, st, std::move(ssl), smallRecords, std::move(done));
  op->start(std::move(target), limit, std::move(preface));
  return [weak = std::weak_ptr<TlsDialOp>(op)] {
    if (auto op = weak.lock()) op->abort();
  };
}

}  // namespace ferrowire::tls
