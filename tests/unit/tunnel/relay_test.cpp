#include "tunnel/relay.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>

#include <asio/post.hpp>

#include "tunnel/hooks.h"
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

struct Ends {
  int client = -1;   // the test's end towards the relay's client side
  int backend = -1;  // the test's end that plays the backend
};

// Relays client pairs and backend pairs on one worker; the test talks on
// the app ends.
class RelayFixture {
 protected:
  RelayFixture() : loop_(std::make_unique<LoopThread>(w_)) {}
  ~RelayFixture() {
    // Closing the test's ends first also ends relays that still wait.
    for (int fd : fds_) ::close(fd);
    loop_.reset();
  }

  // Starts one relay; `layered` puts the client side under a pass-through
  // layer (no splice), `wrap` builds the client side instead (TLS).
  // Gives up (client -1) when the worker does not run it within 10 s.
  Ends Start(bool layered, bool smallBuffers = false, const WrapAccepted& wrap = {}) {
    auto c = MakePair(w_, smallBuffers);
    auto b = MakePair(w_, smallBuffers);
    fds_.push_back(c.app);
    fds_.push_back(b.app);
    auto cc = std::make_shared<Conn>(wrap ? wrap(std::move(c.relay)) : Conn(std::move(c.relay)));
    if (layered && !wrap) cc->layer = std::make_unique<PlainLayer>();
    auto bc = std::make_shared<Conn>(std::move(b.relay));
    auto started = std::make_shared<std::promise<void>>();
    auto done = started->get_future();
    asio::post(w_.io, [this, cc, bc, started] {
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
  CloseEnd(backend_);
  EXPECT_EQ(ReadAll(client_), "hello, client");
}

TEST_P(RelayTest, ResetClosesBothAtOnce) {
  ASSERT_TRUE(WriteAll(client_, "x"));
  char c;
  ASSERT_EQ(::recv(backend_, &c, 1, 0), 1);
  linger hard{1, 0};
  ::setsockopt(backend_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  CloseEnd(backend_);  // sends a reset
  // The client, which never ended its side, is closed too (no 10 s time-out).
  errno = 0;
  ssize_t n = ::recv(client_, &c, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
}

TEST_P(RelayTest, SlowReaderStallsOnlyItsOwnConnection) {
  Ends slow = Start(GetParam(), /*smallBuffers=*/true);
  ASSERT_GE(slow.client, 0);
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
  char buf[4];
  ASSERT_EQ(::recv(other.backend, buf, sizeof buf, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_NE(writer.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Once the client reads, everything arrives in order.
  EXPECT_TRUE(ReadAll(slow.client) == flood);
  EXPECT_TRUE(writer.get());
}

INSTANTIATE_TEST_SUITE_P(SpliceAndLayered, RelayTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Layered" : "Splice"; });

}  // namespace
}  // namespace ferrowire::tunnel
