#include "tunnel/relay.h"

#include <gtest/gtest.h>

#include <future>
#include <random>

#include <asio/post.hpp>

#include "tunnel/loopback.h"

namespace ferrowire::tunnel {
namespace {

using testing::LoopThread;
using testing::MakePair;
using testing::ReadAll;
using testing::WriteAll;

// A pass-through layer: forces the buffer path that TLS connections take.
struct PlainLayer : Layer {
  IoResult read(int fd, std::span<char> buf) override { return RecvPlain(fd, buf); }
  IoResult write(int fd, std::span<const char> buf) override { return SendPlain(fd, buf); }
  IoResult shutdownWrite(int) override { return {}; }
};

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Relays a client pair and a backend pair on a worker; the test talks on
// the two app ends. Param: true = client side under a layer (no splice).
class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto c = MakePair(w_);
    auto b = MakePair(w_);
    client_ = c.app;
    backend_ = b.app;
    Conn clientConn(std::move(c.relay));
    if (GetParam()) clientConn.layer = std::make_unique<PlainLayer>();
    loop_ = std::make_unique<LoopThread>(w_);
    std::promise<void> started;
    asio::post(w_.io, [&, cc = std::make_shared<Conn>(std::move(clientConn)),
                       bc = std::make_shared<Conn>(std::move(b.relay))] {
      pipeAndClose(w_, std::move(*cc), std::move(*bc));
      started.set_value();
    });
    started.get_future().wait();
  }
  void TearDown() override {
    ::close(client_);
    ::close(backend_);
    loop_.reset();
  }

  Worker w_;
  std::unique_ptr<LoopThread> loop_;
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
  std::string atClient = ReadAll(client_);
  EXPECT_TRUE(upWriter.get());
  EXPECT_TRUE(downWriter.get());
  EXPECT_TRUE(atBackend.get() == up);
  EXPECT_TRUE(atClient == down);
}

TEST_P(RelayTest, ClientHalfCloseStillGetsWholeReplyThenBothClose) {
  ASSERT_TRUE(WriteAll(client_, "request"));
  ::shutdown(client_, SHUT_WR);
  // The backend sees the request and then the end of it...
  EXPECT_EQ(ReadAll(backend_), "request");
  // ...and answers after that; the reply must still reach the client.
  const std::string reply = RandomBytes(2 << 20, 3);
  ASSERT_TRUE(WriteAll(backend_, reply));
  ::shutdown(backend_, SHUT_WR);
  EXPECT_TRUE(ReadAll(client_) == reply);
  // Both directions ended: the relay has closed its end towards the backend.
  char c;
  EXPECT_EQ(::recv(backend_, &c, 1, 0), 0);
}

TEST_P(RelayTest, BackendAnswersAndClosesClientGetsAllThenEnd) {
  ASSERT_TRUE(WriteAll(backend_, "hello, client"));
  ::close(backend_);
  backend_ = -1;
  EXPECT_EQ(ReadAll(client_), "hello, client");
}

TEST_P(RelayTest, ResetClosesBothAtOnce) {
  ASSERT_TRUE(WriteAll(client_, "x"));
  char c;
  ASSERT_EQ(::recv(backend_, &c, 1, 0), 1);
  linger hard{1, 0};
  ::setsockopt(backend_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(backend_);  // sends a reset
  backend_ = -1;
  // The client, which never ended its side, is closed too (no 10 s time-out).
  errno = 0;
  ssize_t n = ::recv(client_, &c, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
}

INSTANTIATE_TEST_SUITE_P(SpliceAndLayered, RelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Layered" : "Splice"; });

}  // namespace
}  // namespace ferrowire::tunnel
