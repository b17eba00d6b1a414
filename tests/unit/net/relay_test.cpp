#include "net/relay.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <csignal>
#include <future>
#include <thread>
#include <random>


#include "base/ssl_ptr.h"
#include "config/keypair_fixture.h"
#include "tls/tls_layer.h"
#include "tls/tls_server.h"
#include "net/loopback.h"

namespace ferrowire::net {
namespace {

using testing::LoopThread;
using testing::MakePair;
using testing::EndedWith;
using testing::ReadAll;
using testing::ReadResult;
using testing::WriteAll;

// A pass-through layer: forces the buffer path that TLS connections take.
// Like OpenSSL's socket reads and writes it asks for no MSG_DONTWAIT, so
// it relies on the relay's sockets being non-blocking.
IoResult LayerResult(ssize_t n, Io again) {
  if (n > 0) return {Io::Done, static_cast<size_t>(n), 0};
  if (n == 0) return {Io::End, 0, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {again, 0, 0};
  return {Io::Failed, 0, errno};
}

struct PlainLayer : Layer {
  IoResult read(int fd, std::span<char> buf) override {
    return LayerResult(::read(fd, buf.data(), buf.size()), Io::WantRead);
  }
  IoResult write(int fd, std::span<const char> buf) override {
    IoResult r = LayerResult(::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL), Io::WantWrite);
    return r.status == Io::End ? IoResult{Io::Done, 0, 0} : r;
  }
  IoResult shutdownWrite(int) override { return {}; }
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Exactly `n` bytes from `fd`, or what came before its end, an error or
// the 10 s time-out.
std::string ReadExact(int fd, size_t n) {
  std::string out(n, '\0');
  ssize_t got = ::recv(fd, out.data(), n, MSG_WAITALL);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

struct Ends {
  int client = -1;   // the test's end towards the relay's client side
  int backend = -1;  // the test's end that plays the backend
};

// Relays client pairs and backend pairs on one worker; the test talks on
// the app ends.
class RelayFixture {
 protected:
  RelayFixture() : loop_(std::make_unique<LoopThread>(w_)) {
    // As in the program: a write to a peer that is gone fails with EPIPE
    // (OpenSSL writes with write(2), which would raise the signal).
    std::signal(SIGPIPE, SIG_IGN);
  }
  ~RelayFixture() {
    // Closing the test's ends first also ends relays that still wait.
    for (int fd : fds_) ::close(fd);
    loop_.reset();
  }

  // Starts one relay; `layered` puts the client side under a pass-through
  // layer (no splice), `wrap` builds the client side instead (TLS).
  // Gives up (client -1) when the worker does not run it within 10 s.
  // `blocking` hands both sockets over in blocking mode.
  Ends Start(bool layered, bool smallBuffers = false, const tls::WrapAccepted& wrap = {},
             bool blocking = false) {
    auto c = MakePair(w_, smallBuffers);
    auto b = MakePair(w_, smallBuffers);
    if (blocking) {
      for (int fd : {c.relay.get(), b.relay.get()}) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      }
    }
    fds_.push_back(c.app);
    fds_.push_back(b.app);
    auto cc = std::make_shared<Conn>(wrap ? wrap(std::move(c.relay)) : Conn(std::move(c.relay)));
    if (layered && !wrap) cc->layer = std::make_unique<PlainLayer>();
    auto bc = std::make_shared<Conn>(std::move(b.relay));
    auto started = std::make_shared<std::promise<void>>();
    auto done = started->get_future();
    w_.loop.postFromAnyThread([this, cc, bc, started] {
      pipeAndClose(w_, std::move(*cc), std::move(*bc));
      started->set_value();
    });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
    return {c.app, b.app};
  }

  // Closes one of the test's ends before the end of the test.
  void CloseEnd(int fd) {
    ::close(fd);
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
  }

  Worker w_;
  std::unique_ptr<LoopThread> loop_;
  std::vector<int> fds_;
};

// Param: true = client side under a layer (the copy path), false = splice.
class RelayTest : public RelayFixture, public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Ends e = Start(GetParam());
    ASSERT_GE(e.client, 0);
    client_ = e.client;
    backend_ = e.backend;
  }

  int client_ = -1;
  int backend_ = -1;
};

TEST_P(RelayTest, LargePayloadsBothWaysArriveIntact) {
  const std::string up = RandomBytes(3 << 20, 1);
  const std::string down = RandomBytes(5 << 20, 2);
  auto upWriter = std::async(std::launch::async, [&] {
    bool ok = WriteAll(client_, up);
    ::shutdown(client_, SHUT_WR);
    return ok;
  });
  auto downWriter = std::async(std::launch::async, [&] {
    bool ok = WriteAll(backend_, down);
    ::shutdown(backend_, SHUT_WR);
    return ok;
  });
  auto atBackend = std::async(std::launch::async, [&] { return ReadAll(backend_); });
  ReadResult atClient = ReadAll(client_);
  EXPECT_TRUE(upWriter.get());
  EXPECT_TRUE(downWriter.get());
  EXPECT_TRUE(EndedWith(atBackend.get(), up));
  EXPECT_TRUE(EndedWith(atClient, down));
}

TEST_P(RelayTest, ClientHalfCloseStillGetsWholeReplyThenBothClose) {
  ASSERT_TRUE(WriteAll(client_, "request"));
  ::shutdown(client_, SHUT_WR);
  // The backend sees the request and then the end of it...
  ASSERT_TRUE(EndedWith(ReadAll(backend_), "request"));
  // ...and answers after that; the reply and its end must still reach the
  // client.
  const std::string reply = RandomBytes(2 << 20, 3);
  ASSERT_TRUE(WriteAll(backend_, reply));
  ::shutdown(backend_, SHUT_WR);
  ASSERT_TRUE(EndedWith(ReadAll(client_), reply));
  // Both directions ended: the relay has closed its end towards the backend.
  char c;
  EXPECT_EQ(::recv(backend_, &c, 1, 0), 0);
}

TEST_P(RelayTest, BytesAndEndInOneSegmentAreBothPassedOn) {
  // A first exchange: the relay has read its client to the end of what
  // came and waits again.
  ASSERT_TRUE(WriteAll(client_, "a"));
  char c;
  ASSERT_EQ(::recv(backend_, &c, 1, 0), 1);
  // The last bytes and the end come in one segment, so one readiness edge
  // reports both: a short read there has not taken everything.
  int on = 1;
  ::setsockopt(client_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  ASSERT_TRUE(WriteAll(client_, "xyz"));
  ::shutdown(client_, SHUT_WR);
  ASSERT_EQ(ReadExact(backend_, 3), "xyz");
  EXPECT_EQ(::recv(backend_, &c, 1, 0), 0);  // the end, not a 10 s time-out
}

TEST_P(RelayTest, BackendAnswersAndClosesClientGetsAllThenEnd) {
  ASSERT_TRUE(WriteAll(backend_, "hello, client"));
  CloseEnd(backend_);
  EXPECT_TRUE(EndedWith(ReadAll(client_), "hello, client"));
}

TEST_P(RelayTest, ResetClosesBothAtOnce) {
  ASSERT_TRUE(WriteAll(client_, "x"));
  char c;
  ASSERT_EQ(::recv(backend_, &c, 1, 0), 1);
  linger hard{1, 0};
  ::setsockopt(backend_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  CloseEnd(backend_);  // sends a reset
  // The client, which never ended its side, sees its connection end at once
  // (the relay had passed on all it sent, so the close itself is orderly)...
  ASSERT_TRUE(EndedWith(ReadAll(client_), ""));
  // ...and not just the backend's half of it, as an orderly end of the
  // backend would: the relay has closed the client's socket too, so a byte
  // the client sends now is answered with a reset.
  ASSERT_TRUE(WriteAll(client_, "y"));
  pollfd gone{client_, 0, 0};  // POLLHUP and POLLERR only
  ASSERT_EQ(::poll(&gone, 1, 10'000), 1) << "the relay still holds the client's connection open";
  EXPECT_TRUE(gone.revents & POLLERR) << gone.revents;
  // A reset that follows the peer's end is reported as EPIPE.
  int err = 0;
  socklen_t len = sizeof err;
  ASSERT_EQ(::getsockopt(client_, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << err;
}

TEST_P(RelayTest, SlowReaderStallsOnlyItsOwnConnection) {
  Ends slow = Start(GetParam(), /*smallBuffers=*/true);
  ASSERT_GE(slow.client, 0);
  // The writer stays blocked while the rest of the test runs: give it time
  // on a loaded machine.
  timeval patient{60, 0};
  ::setsockopt(slow.backend, SOL_SOCKET, SO_SNDTIMEO, &patient, sizeof patient);
  // Far more than the sockets of the slow connection hold: the relay must
  // wait for the client to make room, while the writer stays blocked.
  const std::string flood = RandomBytes(4 << 20, 4);
  auto writer = std::async(std::launch::async, [&] {
    bool ok = WriteAll(slow.backend, flood);
    ::shutdown(slow.backend, SHUT_WR);
    return ok;
  });
  pollfd arrived{slow.client, POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 10'000), 1);

  // Another connection on the same worker is served meanwhile.
  Ends other = Start(false);
  ASSERT_GE(other.client, 0) << "the worker is stuck in the slow connection";
  ASSERT_TRUE(WriteAll(other.client, "ping"));
  ASSERT_EQ(ReadExact(other.backend, 4), "ping");
  EXPECT_NE(writer.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Once the client reads, everything arrives in order.
  EXPECT_TRUE(EndedWith(ReadAll(slow.client), flood));
  EXPECT_TRUE(writer.get());
}

INSTANTIATE_TEST_SUITE_P(SpliceAndLayered, RelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Layered" : "Splice"; });

class RelayBlockingSockets : public RelayFixture, public ::testing::Test {};

// Sockets handed over in blocking mode still relay both ways and end: the
// relay makes them non-blocking before its first read (a layer's plain
// read(2), as OpenSSL does it, would stall the whole worker).
TEST_F(RelayBlockingSockets, LayeredRelayBothWaysAndEnd) {
  Ends e = Start(/*layered=*/true, false, {}, /*blocking=*/true);
  ASSERT_GE(e.client, 0);
  ASSERT_TRUE(WriteAll(e.client, "ping"));
  ASSERT_EQ(ReadExact(e.backend, 4), "ping");
  ASSERT_TRUE(WriteAll(e.backend, "pong"));
  ::shutdown(e.backend, SHUT_WR);
  ::shutdown(e.client, SHUT_WR);
  EXPECT_TRUE(EndedWith(ReadAll(e.client), "pong"));
  EXPECT_TRUE(EndedWith(ReadAll(e.backend), ""));
}

// A TLS listener's client side, with counts of what its layer told the
// relay, so that a test can tell which of the relay's waits it went through.
struct LayerCounts {
  std::atomic<int> readWantWrite{0};
  std::atomic<int> writeWantRead{0};
};

struct CountingLayer : Layer {
  CountingLayer(std::unique_ptr<Layer> inner, LayerCounts& counts) : inner(std::move(inner)), counts(counts) {}
  IoResult read(int fd, std::span<char> buf) override {
    IoResult r = inner->read(fd, buf);
    if (r.status == Io::WantWrite) ++counts.readWantWrite;
    return r;
  }
  IoResult write(int fd, std::span<const char> buf) override {
    IoResult r = inner->write(fd, buf);
    if (r.status == Io::WantRead) ++counts.writeWantRead;
    return r;
  }
  IoResult shutdownWrite(int fd) override { return inner->shutdownWrite(fd); }
  std::optional<std::chrono::steady_clock::time_point> handshakeDeadline() const override {
    return inner->handshakeDeadline();
  }
  bool handshaking() const override { return inner->handshaking(); }
  bool drained() const override { return inner->drained(); }
  bool tookInput() const override { return inner->tookInput(); }

  std::unique_ptr<Layer> inner;
  LayerCounts& counts;
};

class RelayTls : public RelayFixture, public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<ferrowire::testing::OpensslDir>();
    ASSERT_TRUE(dir->MakeSelfSigned("server", "EC"));
    ASSERT_TRUE(dir->MakeSelfSigned("filler", "RSA"));
  }
  static void TearDownTestSuite() { dir.reset(); }

  // Starts a relay whose client side is a TLS listener's; `fillers` extra
  // certificates make the server's first flight that much longer; `guard`
  // runs before each of the layer's socket reads and writes.
  Ends StartTls(bool smallBuffers, int fillers = 0, tls::TlsLayer::SocketGuard guard = nullptr) {
    config::Tunnel t;
    std::string chain = dir->Read("server.crt");
    for (int i = 0; i < fillers; ++i) chain += dir->Read("filler.crt");
    t.Listen.Certs = std::vector<config::CertKeyPair>{
        {"server.crt", "server.key", chain, dir->Read("server.key"), ""}};
    auto wrap = tls::MakeTlsListener(t, tls::ParseCustom(t.Listen.Custom));
    if (!wrap) {
      ADD_FAILURE() << console::AsError(wrap.error()).text;
      return {};
    }
    return Start(false, smallBuffers, [this, wrapTls = *wrap, guard](Socket sock) {
      Conn c = wrapTls(std::move(sock));
      if (guard) static_cast<tls::TlsLayer*>(c.layer.get())->setSocketGuard(guard);
      c.layer = std::make_unique<CountingLayer>(std::move(c.layer), counts_);
      return c;
    });
  }

  static SslPtr Client(int fd) {
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());  // no verification
    SslPtr ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd);
    return ssl;
  }

  // A client whose records go through memory buffers, so that the test
  // decides when they reach the socket: `in` takes what the relay sent,
  // `out` holds what the client has written.
  static SslPtr MemoryClient(BIO** in, BIO** out) {
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());  // no verification
    SslPtr ssl(SSL_new(ctx));
    *in = BIO_new(BIO_s_mem());
    *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), *in, *out);
    SSL_set_connect_state(ssl.get());
    return ssl;
  }

  // Polls `count` until it is non-zero, for up to 10 s.
  static bool Reaches(const std::atomic<int>& count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return count > 0;
  }

  static std::string SslReadExact(SSL* ssl, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      size_t m = 0;
      if (SSL_read_ex(ssl, out.data() + got, n - got, &m) != 1) break;
      got += m;
    }
    out.resize(got);
    return out;
  }

  static std::unique_ptr<ferrowire::testing::OpensslDir> dir;
  LayerCounts counts_;
};

std::unique_ptr<ferrowire::testing::OpensslDir> RelayTls::dir;

// Sends what the memory-BIO client has written to the socket.
bool Flush(BIO* out, int fd) {
  char buf[16384];
  int n;
  while ((n = BIO_read(out, buf, sizeof buf)) > 0) {
    if (!WriteAll(fd, std::string(buf, static_cast<size_t>(n)))) return false;
  }
  return true;
}

TEST_F(RelayTls, HandshakeWaitsForTheClientToMakeRoom) {
  // The server's first flight does not fit the small socket buffers, so the
  // relay's first read of the client, which runs the handshake, has to
  // wait for the socket to become writable.
  Ends e = StartTls(/*smallBuffers=*/true, /*fillers=*/40);
  ASSERT_GE(e.client, 0);
  BIO* in = nullptr;
  BIO* out = nullptr;
  SslPtr ssl = MemoryClient(&in, &out);
  ASSERT_EQ(SSL_do_handshake(ssl.get()), -1);
  ASSERT_TRUE(Flush(out, e.client));  // the ClientHello; nothing read yet
  ASSERT_TRUE(Reaches(counts_.readWantWrite));

  char buf[65536];
  while (SSL_do_handshake(ssl.get()) != 1) {
    ASSERT_EQ(SSL_get_error(ssl.get(), -1), SSL_ERROR_WANT_READ);
    ASSERT_TRUE(Flush(out, e.client));
    ssize_t n = ::recv(e.client, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "handshake stalled";
    BIO_write(in, buf, static_cast<int>(n));
  }
  ASSERT_EQ(SSL_write(ssl.get(), "hello", 5), 5);
  ASSERT_TRUE(Flush(out, e.client));
  ASSERT_EQ(ReadExact(e.backend, 5), "hello");
}

TEST_F(RelayTls, BackendThatSpeaksFirstIsHeardAfterTheHandshake) {
  Ends e = StartTls(false);
  ASSERT_GE(e.client, 0);
  ASSERT_TRUE(WriteAll(e.backend, "220 ready\r\n"));
  // The greeting cannot go out before the client's handshake: the layer's
  // write asks for the client's bytes first.
  ASSERT_TRUE(Reaches(counts_.writeWantRead));
  SslPtr ssl = Client(e.client);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  EXPECT_EQ(SslReadExact(ssl.get(), 11), "220 ready\r\n");
  ASSERT_EQ(SSL_write(ssl.get(), "QUIT\r\n", 6), 6);
  ASSERT_EQ(ReadExact(e.backend, 6), "QUIT\r\n");
}

// What the guard below sends as the client, from inside the layer's next
// socket read, once armed. Set before arming; used on the worker's thread.
struct LateClientBytes {
  std::string bytes;
  int fd = -1;  // the client's end of the connection
  std::atomic<bool> armed{false};
  std::atomic<bool> sent{false};
};
LateClientBytes late;

// Before the layer's read(2): the client's bytes arrive now, after the
// loop's last look for events, and the read will take them.
long SendLateClientBytes(SSL* ssl, int oper, const char*, size_t, long ret) {
  if (oper != BIO_CB_READ || !late.armed.exchange(false)) return ret;
  if (!WriteAll(late.fd, late.bytes)) return ret;
  // Loopback delivers at once; wait until the bytes are queued, so that the
  // read takes them all.
  int fd = SSL_get_fd(ssl);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int queued = 0;
  while (::ioctl(fd, FIONREAD, &queued) == 0 && static_cast<size_t>(queued) < late.bytes.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  late.sent = true;
  return ret;
}

TEST_F(RelayTls, RequestThatCameWithTheHandshakeInsideTheGreetingsWriteIsRelayed) {
  // The backend speaks first; the client's last handshake flight and its
  // request reach the socket while the greeting's write is finishing the
  // handshake, after the loop's last look for events. That write's read
  // takes them both: no event will ever tell the waiting reader, so the
  // layer's read must hand it the request.
  Ends e = StartTls(false, 0, SendLateClientBytes);
  ASSERT_GE(e.client, 0);
  BIO* in = nullptr;
  BIO* out = nullptr;
  SslPtr ssl = MemoryClient(&in, &out);
  ASSERT_EQ(SSL_do_handshake(ssl.get()), -1);
  ASSERT_TRUE(Flush(out, e.client));  // the ClientHello
  // The server's flight; the relay's reader then waits for the client.
  char buf[65536];
  while (SSL_do_handshake(ssl.get()) != 1) {
    ASSERT_EQ(SSL_get_error(ssl.get(), -1), SSL_ERROR_WANT_READ);
    ssize_t n = ::recv(e.client, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "handshake stalled";
    BIO_write(in, buf, static_cast<int>(n));
  }
  ASSERT_EQ(SSL_write(ssl.get(), "request", 7), 7);
  // The client's Finished and its request, held back until the greeting's
  // write reads the socket.
  int pending;
  while ((pending = BIO_read(out, buf, sizeof buf)) > 0) late.bytes.append(buf, static_cast<size_t>(pending));
  late.fd = e.client;
  late.armed = true;
  ASSERT_TRUE(WriteAll(e.backend, "220 ready\r\n"));

  pollfd request{e.backend, POLLIN, 0};
  ASSERT_EQ(::poll(&request, 1, 5000), 1) << "the request waits inside the layer";
  EXPECT_TRUE(late.sent);
  EXPECT_EQ(ReadExact(e.backend, 7), "request");
  // And the greeting reached the client.
  std::string greeting;
  while (greeting.size() < 11) {
    size_t m = 0;
    if (SSL_read_ex(ssl.get(), buf, sizeof buf, &m) == 1) {
      greeting.append(buf, m);
      continue;
    }
    ASSERT_EQ(SSL_get_error(ssl.get(), 0), SSL_ERROR_WANT_READ);
    ssize_t n = ::recv(e.client, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    BIO_write(in, buf, static_cast<int>(n));
  }
  EXPECT_EQ(greeting, "220 ready\r\n");
}

TEST_F(RelayTls, HalfCloseTravelsAsCloseNotifyAndBack) {
  Ends e = StartTls(false);
  ASSERT_GE(e.client, 0);
  SslPtr ssl = Client(e.client);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);
  ASSERT_EQ(SSL_write(ssl.get(), "request", 7), 7);
  ASSERT_EQ(SSL_shutdown(ssl.get()), 0);  // close_notify sent, reading goes on
  // The backend gets the request and then the end of it...
  ASSERT_TRUE(EndedWith(ReadAll(e.backend), "request"));
  // ...and its whole reply, then its end, reach the client as close_notify.
  const std::string reply = RandomBytes(1 << 20, 5);
  ASSERT_TRUE(WriteAll(e.backend, reply));
  ::shutdown(e.backend, SHUT_WR);
  std::string got;
  char buf[65536];
  size_t n = 0;
  int ret;
  while ((ret = SSL_read_ex(ssl.get(), buf, sizeof buf, &n)) == 1) got.append(buf, n);
  EXPECT_EQ(SSL_get_error(ssl.get(), ret), SSL_ERROR_ZERO_RETURN);
  EXPECT_TRUE(got == reply) << got.size();
  // Both directions ended: the relay has closed the client's connection.
  char c;
  EXPECT_EQ(::recv(e.client, &c, 1, 0), 0);
}

}  // namespace
}  // namespace ferrowire::net
