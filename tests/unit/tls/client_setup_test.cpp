// What backend dials keep of a tunnel's connect side: one setup, with one
// context, per tunnel record and worker, never handed on to a record that
// replaced it, and never kept while a part of it warns; dials through it
// share that context and resume the backend's session.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <tuple>
#include <memory>
#include <thread>
#include <vector>

#include "base/ssl_ptr.h"
#include "config/keypair_fixture.h"
#include "config/model.h"
#include "net/loopback.h"
#include "tls/tls_client.h"
#include "tls/tls_layer.h"

namespace ferrowire::tls {
namespace {

std::shared_ptr<const BackendTls> Backend(const config::Tunnel& rec, const std::vector<net::Worker*>& workers) {
  auto settings = ParseCustom(rec.Connect.Custom);
  EXPECT_TRUE(settings);
  return MakeBackendTls(std::make_shared<const config::Tunnel>(rec), *settings, workers);
}

// How often `what` occurs in `text`.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ClientSetupTest, OnePerWorkerAndRecordNeverHandedToTheRecordThatReplacesIt) {
  config::Tunnel rec;
  rec.Connect.Addr = "127.0.0.1";
  rec.Connect.Custom = "minVersion: tls1.2";
  net::Worker one, two, other;
  auto b = Backend(rec, {&one, &two});
  auto first = ClientSetupFor(*b, one);
  ASSERT_TRUE(first->ctx);
  EXPECT_FALSE(first->refused);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(first->ctx.get()), 0x0303);
  EXPECT_EQ(ClientSetupFor(*b, one), first);  // built once
  auto second = ClientSetupFor(*b, two);
  EXPECT_NE(second, first);
  EXPECT_EQ(ClientSetupFor(*b, two), second);
  // A worker the record was not made for keeps nothing.
  EXPECT_NE(ClientSetupFor(*b, other), ClientSetupFor(*b, other));

  // A reload: the same texts, a record of its own.
  auto reloaded = MakeBackendTls(std::make_shared<const config::Tunnel>(rec), b->settings, {&one, &two});
  auto next = ClientSetupFor(*reloaded, one);
  EXPECT_NE(next, first);
  EXPECT_EQ(ClientSetupFor(*reloaded, one), next);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(next->ctx.get()), 0x0303);
}

TEST(ClientSetupTest, ASetupThatWarnsIsBuiltForEveryDial) {
  config::Tunnel rec;
  rec.Connect.Addr = "127.0.0.1";
  rec.Connect.Certs = std::vector<config::CertKeyPair>{{"c.crt", "c.key", "not a certificate", "not a key", ""}};
  net::Worker w;
  auto b = Backend(rec, {&w});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto first = ClientSetupFor(*b, w);
  auto second = ClientSetupFor(*b, w);
  std::string said = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_NE(first, second);
  EXPECT_EQ(Count(said, "Failed to load client certificate and private key"), 2u) << said;
}

// What is worked out of the texts once: the name sent and checked, the
// refusals every dial fails with. A setup that OpenSSL refused is kept all
// the same (it warns about nothing).
TEST(ClientSetupTest, NamesAndRefusalsWorkedOutOnce) {
  struct Case {
    std::string addr, serverName, verify, custom;
    bool sni;
    std::string nameRefused, refused;
  } cases[] = {
      {"backend.test", "", "", "", true, "", ""},
      {"backend.test", "other.test", "", "", true, "", ""},
      {"127.0.0.1", "", "", "", false, "", ""},
      {"backend.test", "::1", "", "", false, "", ""},
      {"", "", "", "", false, "tls: no server name to check the backend's certificate against", ""},
      {"", "", "skip", "", false, "", ""},
      {"backend.test", "", "", "nextProtos: h2, , http/1.1", true, "",
       "tls: invalid application protocol name \"\" in nextProtos"},
  };
  net::Worker w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + " " + c.serverName + " " + c.verify + " " + c.custom);
    config::Tunnel rec;
    rec.Connect.Addr = c.addr;
    rec.Connect.ServerName = c.serverName;
    rec.Connect.ServerVerify = c.verify;
    rec.Connect.Custom = c.custom;
    auto b = Backend(rec, {&w});
    EXPECT_EQ(b->sendSni, c.sni);
    EXPECT_EQ(b->nameRefused ? b->nameRefused->text : "", c.nameRefused);
    auto setup = ClientSetupFor(*b, w);
    EXPECT_EQ(setup->refused ? setup->refused->text : "", c.refused);
    EXPECT_EQ(ClientSetupFor(*b, w), setup);
  }
}

// A TLS 1.2 backend on loopback that answers `count` handshakes, one after
// the other, with session tickets.
struct Backend12 {
  explicit Backend12(const ferrowire::testing::OpensslDir& dir, int count) {
    std::tie(fd, port) = net::testing::ListenLoopback();
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_use_certificate_chain_file(ctx.get(), dir.Path("backend.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx.get(), dir.Path("backend.key").c_str(), SSL_FILETYPE_PEM);
    thread = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        net::testing::SetTimeouts(c);
        SslPtr ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), c);
        if (SSL_accept(ssl.get()) == 1) SSL_shutdown(ssl.get());
        ::close(c);
      }
    });
  }
  ~Backend12() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }

  int fd = -1;
  uint16_t port = 0;
  SslCtxPtr ctx;
  std::thread thread;
};

TEST(ClientSetupTest, DialsShareTheWorkersContextAndResumeTheBackendsSession) {
  std::signal(SIGPIPE, SIG_IGN);
  ferrowire::testing::OpensslDir dir;
  ASSERT_TRUE(dir.MakeSelfSigned("backend", "EC"));
  constexpr int kDials = 4;
  Backend12 server(dir, kDials);

  config::Tunnel rec;
  rec.Connect.Addr = "127.0.0.1";
  rec.Connect.Port = server.port;
  rec.Connect.ConnectTLS = true;
  rec.Connect.ServerVerify = "skip";
  net::Worker w;
  auto b = Backend(rec, {&w});
  auto target = std::make_shared<const net::DialTarget>(net::ParseDialTarget("127.0.0.1:" + std::to_string(server.port)));
  net::testing::LoopThread loop(w);

  std::vector<SSL_CTX*> contexts;
  std::vector<bool> resumed;
  for (int i = 0; i < kDials; ++i) {
    std::promise<void> done;
    w.loop.postFromAnyThread([&] {
      DialTls(w, target, std::chrono::seconds(10), b, "", [&](Result<net::Conn> conn) {
        EXPECT_TRUE(conn) << conn.error().text;
        if (conn) {
          auto* layer = dynamic_cast<TlsLayer*>(conn->layer.get());
          contexts.push_back(SSL_get_SSL_CTX(layer->ssl()));
          resumed.push_back(SSL_session_reused(layer->ssl()) == 1);
          net::CloseConn(*conn);
        }
        done.set_value();
      });
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  ASSERT_EQ(contexts.size(), static_cast<size_t>(kDials));
  SSL_CTX* kept = ClientSetupFor(*b, w)->ctx.get();
  for (int i = 0; i < kDials; ++i) {
    EXPECT_EQ(contexts[i], kept) << "dial " << i << " made a context of its own";
    EXPECT_EQ(resumed[i], i > 0) << "dial " << i;
  }
}

}  // namespace
}  // namespace ferrowire::tls
