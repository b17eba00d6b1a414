// The TLS layer's bulk writes, driven by hand on a listener's connection: a
// write takes every record the socket takes, counts only what reached the
// socket, and keeps dynamic record sizing.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ssl_ptr.h"
#include "config/keypair_fixture.h"
#include "net/loopback.h"
#include "net/worker.h"
#include "tls/tls_layer.h"
#include "tls/tls_server.h"

namespace ferrowire::tls {
namespace {

using net::Conn;
using net::Io;
using net::IoResult;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, 10000) == 1;
}

// The test's TLS client on its end of the pair: connects, waits until told
// to go on, then runs `work` when there is one, else reads to the end of
// the stream, noting each record's size (SSL_read gives one record at a
// time).
struct Client {
  std::string got;
  std::vector<size_t> reads;
  bool ended = false;  // close_notify came
  std::function<void(SSL*)> work;

  void run(int fd, std::future<void> go) {
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());  // no verification
    SslPtr ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) return;
    go.wait();
    if (work) return work(ssl.get());
    char buf[65536];
    size_t n = 0;
    int ret;
    while ((ret = SSL_read_ex(ssl.get(), buf, sizeof buf, &n)) == 1) {
      got.append(buf, n);
      reads.push_back(n);
    }
    ended = SSL_get_error(ssl.get(), ret) == SSL_ERROR_ZERO_RETURN;
  }
};

class TlsLayerBulk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes with write(2)
    dir = std::make_unique<ferrowire::testing::OpensslDir>();
    ASSERT_TRUE(dir->MakeSelfSigned("server", "EC"));
  }
  static void TearDownTestSuite() { dir.reset(); }

  // A listener's connection (dynamic record sizing on) on the worker's end
  // of a loopback pair, and a client on the test's end that has connected.
  void Start(bool smallBuffers) {
    config::Tunnel t;
    t.Listen.Certs = std::vector<config::CertKeyPair>{
        {"server.crt", "server.key", dir->Read("server.crt"), dir->Read("server.key"), ""}};
    auto wrap = MakeTlsListener(t, ParseCustom(t.Listen.Custom));
    ASSERT_TRUE(wrap) << console::AsError(wrap.error()).text;
    auto pair = net::testing::MakePair(w_, smallBuffers);
    app_ = pair.app;
    conn_ = std::make_unique<Conn>((*wrap)(std::move(pair.relay)));
    client_ = std::thread([this, go = go_.get_future()]() mutable { reader_.run(app_, std::move(go)); });
    // The handshake runs inside the server's reads.
    char buf[1024];
    for (;;) {
      IoResult r = net::ReadSome(*conn_, {buf, sizeof buf});
      if (r.status == Io::WantRead && !conn_->layer->handshaking()) break;
      ASSERT_TRUE(r.status == Io::WantRead || r.status == Io::WantWrite) << int(r.status);
      ASSERT_TRUE(WaitFor(conn_->fd(), r.status == Io::WantRead ? POLLIN : POLLOUT)) << "handshake stalled";
    }
  }

  void TearDown() override {
    go_ = {};  // a client still waiting reads on, and meets the closed socket
    conn_.reset();
    if (client_.joinable()) {
      ::shutdown(app_, SHUT_RDWR);
      client_.join();
    }
    if (app_ >= 0) ::close(app_);
  }

  // Writes `data` the way the relay does, kCopyBufferSize at a time and
  // offering again what a call did not take; returns the largest count
  // one call reported.
  size_t WriteAll(const std::string& data) {
    size_t off = 0, most = 0;
    while (off < data.size()) {
      size_t len = std::min(net::kCopyBufferSize, data.size() - off);
      IoResult r = net::WriteSome(*conn_, {data.data() + off, len});
      if (r.status == Io::Done) {
        off += r.bytes;
        most = std::max(most, r.bytes);
        continue;
      }
      EXPECT_EQ(r.status, Io::WantWrite);
      if (r.status != Io::WantWrite || !WaitFor(conn_->fd(), POLLOUT)) break;
    }
    EXPECT_EQ(off, data.size());
    return most;
  }

  static std::unique_ptr<ferrowire::testing::OpensslDir> dir;
  net::Worker w_;
  std::unique_ptr<Conn> conn_;
  int app_ = -1;
  std::promise<void> go_;
  Client reader_;
  std::thread client_;
};

std::unique_ptr<ferrowire::testing::OpensslDir> TlsLayerBulk::dir;

TEST_F(TlsLayerBulk, OneWriteTakesSeveralRecordsAndSmallOnesComeFirst) {
  Start(/*smallBuffers=*/false);
  go_.set_value();
  const std::string data = RandomBytes(1 << 20, 7);
  size_t most = WriteAll(data);
  ASSERT_TRUE(WaitFor(conn_->fd(), POLLOUT));  // room for close_notify
  ASSERT_EQ(net::ShutdownWrite(*conn_).status, Io::Done);
  client_.join();
  EXPECT_TRUE(reader_.ended);
  EXPECT_TRUE(reader_.got == data) << reader_.got.size();
  // More than one record went out in one call.
  EXPECT_GT(most, SSL3_RT_MAX_PLAIN_LENGTH);
  // Small records until kSmallRecordBytes have gone, full ones after.
  size_t at = 0;
  bool full = false;
  for (size_t n : reader_.reads) {
    if (at < kSmallRecordBytes) {
      EXPECT_LE(n, kSmallRecord) << "at " << at;
    }
    full = full || n == SSL3_RT_MAX_PLAIN_LENGTH;
    at += n;
  }
  EXPECT_TRUE(full);
}

TEST_F(TlsLayerBulk, WhatIsCountedHasReachedTheSocketAndTheRestFollowsIntact) {
  // The client reads nothing yet: the small socket buffers fill, and a
  // write stops part way through what it is offered.
  Start(/*smallBuffers=*/true);
  const std::string data = RandomBytes(512 * 1024, 9);
  size_t counted = 0;
  for (;;) {
    IoResult r = net::WriteSome(*conn_, {data.data() + counted, std::min(net::kCopyBufferSize, data.size() - counted)});
    if (r.status != Io::Done) {
      ASSERT_EQ(r.status, Io::WantWrite);
      break;
    }
    counted += r.bytes;
    ASSERT_LT(counted, data.size()) << "the socket took everything";
  }
  // Every byte left in the sockets is ciphertext of what was counted (and
  // the session tickets): no more can have been counted.
  int unsent = 0, unread = 0;
  ASSERT_EQ(::ioctl(conn_->fd(), SIOCOUTQ, &unsent), 0);
  ASSERT_EQ(::ioctl(app_, FIONREAD, &unread), 0);
  EXPECT_GT(counted, 0u);
  EXPECT_LE(counted, static_cast<size_t>(unsent + unread));

  go_.set_value();
  WriteAll(data.substr(counted));
  ASSERT_TRUE(WaitFor(conn_->fd(), POLLOUT));  // room for close_notify
  ASSERT_EQ(net::ShutdownWrite(*conn_).status, Io::Done);
  client_.join();
  EXPECT_TRUE(reader_.ended);
  EXPECT_TRUE(reader_.got == data) << reader_.got.size();
}

// The relay waits for new bytes without a read that could only say EAGAIN
// when the layer says it is drained: that must mean a read(2) of this very
// read came back short and OpenSSL keeps nothing more, or bytes would wait
// for an edge that never comes.
TEST_F(TlsLayerBulk, DrainedOnlyWhenAShortReadLeftNothingBehind) {
  std::promise<void> second, third;
  reader_.work = [f2 = second.get_future().share(), f3 = third.get_future().share()](SSL* ssl) {
    size_t n = 0;
    SSL_write_ex(ssl, "A", 1, &n);  // two records, both in the socket
    SSL_write_ex(ssl, "B", 1, &n);  // before the layer reads
    f2.wait();
    SSL_write_ex(ssl, "C", 1, &n);
    f3.wait();
    const std::string bulk(40000, 'x');  // three records, more than a read(2) takes
    SSL_write_ex(ssl, bulk.data(), bulk.size(), &n);
  };
  Start(/*smallBuffers=*/false);
  go_.set_value();
  auto waitQueued = [this](int bytes) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int queued = 0;
    while (::ioctl(conn_->fd(), FIONREAD, &queued) == 0 && queued < bytes) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return queued >= bytes;
  };
  char buf[net::kCopyBufferSize];
  auto read = [&] { return net::ReadSome(*conn_, {buf, sizeof buf}); };
  const int kOneByteRecord = 1 + 22;  // header, content type and tag of TLS 1.3

  ASSERT_TRUE(waitQueued(2 * kOneByteRecord));
  IoResult r = read();  // one read(2) takes both records; SSL_read gives one
  ASSERT_EQ(r.status, Io::Done);
  EXPECT_EQ(std::string(buf, r.bytes), "A");
  EXPECT_FALSE(conn_->layer->drained()) << "the second record is still held";
  r = read();
  ASSERT_EQ(r.status, Io::Done);
  EXPECT_EQ(std::string(buf, r.bytes), "B");
  EXPECT_FALSE(conn_->layer->drained()) << "no read(2) in this read: nothing is known of the socket";
  EXPECT_EQ(read().status, Io::WantRead);

  second.set_value();
  ASSERT_TRUE(WaitFor(conn_->fd(), POLLIN));
  ASSERT_TRUE(waitQueued(kOneByteRecord));
  r = read();
  ASSERT_EQ(r.status, Io::Done);
  EXPECT_EQ(std::string(buf, r.bytes), "C");
  EXPECT_TRUE(conn_->layer->drained());

  third.set_value();
  ASSERT_TRUE(waitQueued(40000 + 3 * 22));
  r = read();
  ASSERT_EQ(r.status, Io::Done);
  EXPECT_FALSE(conn_->layer->drained()) << "a read(2) that filled the buffer";
  size_t got = r.bytes;
  while (got < 40000) {
    r = read();
    if (r.status == Io::WantRead) {
      ASSERT_TRUE(WaitFor(conn_->fd(), POLLIN));
      continue;
    }
    ASSERT_EQ(r.status, Io::Done);
    got += r.bytes;
  }
  EXPECT_EQ(got, 40000u);
}

}  // namespace
}  // namespace ferrowire::tls
