#include "net/dial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <memory>

#include "net/address.h"
#include "net/dns_responder.h"
#include "net/loopback.h"

namespace ferrowire::net {
namespace {

using std::chrono::nanoseconds;

TEST(DialLimitOf, ZeroIsNoneAndLargeValuesSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_FALSE(DialLimitOf(0));
  EXPECT_EQ(DialLimitOf(5), nanoseconds(5'000'000'000));
  EXPECT_EQ(DialLimitOf(-1), nanoseconds(-1'000'000'000));
  EXPECT_EQ(DialLimitOf(9'223'372'036), nanoseconds(9'223'372'036'000'000'000));
  EXPECT_EQ(DialLimitOf(9'223'372'037), nanoseconds(kMax));
  EXPECT_EQ(DialLimitOf(kMax), nanoseconds(kMax));
  EXPECT_EQ(DialLimitOf(kMin), nanoseconds(kMin));
}

// Dials on a worker and waits for the outcome.
Result<Conn> Dial(Worker& w, const std::string& text, DialLimit limit) {
  std::promise<Result<Conn>> out;
  w.loop.postFromAnyThread([&] {
    DialPlain(w, text, limit, [&](Result<Conn> r) { out.set_value(std::move(r)); });
  });
  return out.get_future().get();
}

TEST(DialDeadline, AddsTheLimitAndSaturatesAtTheClocksEnd) {
  using std::chrono::nanoseconds;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(DialDeadline(now, nanoseconds(5'000'000'000)), now + std::chrono::seconds(5));
  const nanoseconds longest(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(DialDeadline(now, longest), Clock::time_point::max());
  EXPECT_EQ(DialDeadline(now, Clock::time_point::max() - now), Clock::time_point::max());
  EXPECT_EQ(DialDeadline(now, Clock::time_point::max() - now - nanoseconds(1)),
            Clock::time_point::max() - nanoseconds(1));
}

TEST(DialPlain, ConnectsRefusesAndTimesOut) {
  Worker w;
  testing::LoopThread loop(w);
  auto [lfd, port] = testing::ListenLoopback();
  std::string text = "127.0.0.1:" + std::to_string(port);

  auto ok = Dial(w, text, DialLimitOf(5));
  ASSERT_TRUE(ok) << ok.error().text;
  w.loop.postFromAnyThread([c = std::make_shared<Conn>(std::move(*ok))] { CloseConn(*c); });

  // A huge limit must not wrap around into an expired deadline.
  EXPECT_TRUE(Dial(w, text, DialLimitOf(std::numeric_limits<int64_t>::max())));

  auto late = Dial(w, text, DialLimitOf(-1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "dial tcp " + text + ": i/o timeout");
  ::close(lfd);

  auto refused = Dial(w, text, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "dial tcp " + text + ": connect: connection refused");

  auto bad = Dial(w, "[[::1]]:80", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "dial tcp: address [[::1]]:80: missing port in address");
}

TEST(DialPlain, BackendThatNeverAcceptsTimesOut) {
  Worker w;
  testing::LoopThread loop(w);
  testing::UnansweredListener backend;
  std::string text = backend.address();
  auto r = Dial(w, text, nanoseconds(300'000'000));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "dial tcp " + text + ": i/o timeout");
}

TEST(DialPlain, HostNames) {
  Worker w;
  testing::DnsResponder dns({{"backend.test", {{"127.0.0.1"}, {}}}});
  w.resolver.setOptions({.servers = dns.server(), .hostsFile = true});
  testing::LoopThread loop(w);
  auto [lfd, port] = testing::ListenLoopback();
  std::string p = std::to_string(port);

  // Through the name server, and from /etc/hosts (answered at once).
  for (std::string host : {"backend.test", "localhost"}) {
    auto ok = Dial(w, host + ":" + p, DialLimitOf(5));
    ASSERT_TRUE(ok) << host << ": " << ok.error().text;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(ok->sock.get(), reinterpret_cast<sockaddr*>(&peer), &len);
    EXPECT_EQ(ntohs(peer.sin_port), port);
    w.loop.postFromAnyThread([c = std::make_shared<Conn>(std::move(*ok))] { CloseConn(*c); });
  }
  auto none = Dial(w, "none.test:" + p, DialLimitOf(5));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "dial tcp: lookup none.test: no such host");
  ::close(lfd);
}

TEST(DialPlain, LimitAndAbortCoverTheLookup) {
  Worker w;
  // Answers only after a minute.
  testing::DnsResponder dns({{"slow.test", {{"127.0.0.1"}, {}}}}, 1000, std::chrono::seconds(60));
  w.resolver.setOptions({.servers = dns.server(), .hostsFile = false});
  testing::LoopThread loop(w);

  auto late = Dial(w, "slow.test:80", nanoseconds(200'000'000));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "dial tcp slow.test:80: i/o timeout");

  // Given up while the name server is still silent: the callback and what
  // it holds go at once, and the answer that never comes is not waited for.
  auto token = std::make_shared<int>(0);
  std::promise<void> aborted;
  w.loop.postFromAnyThread([&] {
    DialAbort abort = DialPlain(w, "slow.test:80", std::nullopt, [token](Result<Conn>) { ADD_FAILURE(); });
    abort();
    aborted.set_value();
  });
  aborted.get_future().get();
  EXPECT_EQ(token.use_count(), 1);
}

TEST(DialPlain, AbortedDialClosesItsSocketAndNeverReports) {
  Worker w;
  testing::LoopThread loop(w);
  // The dial waits for an answer that never comes.
  testing::UnansweredListener backend;
  std::string text = backend.address();
  auto reported = std::make_shared<std::atomic<bool>>(false);
  std::promise<size_t> openBefore;
  w.loop.postFromAnyThread([&] {
    DialAbort abort = DialPlain(w, text, std::nullopt, [reported](Result<Conn>) { *reported = true; });
    size_t open = testing::OpenDescriptors();
    ASSERT_TRUE(abort);
    abort();
    abort();  // twice does nothing more
    openBefore.set_value(open);
  });
  size_t before = openBefore.get_future().get();
  // Once the loop has run what the abort left behind, the dial's socket is
  // closed and nothing was reported.
  std::promise<size_t> openAfter;
  w.loop.postFromAnyThread([&] { w.loop.postFromAnyThread([&] { openAfter.set_value(testing::OpenDescriptors()); }); });
  EXPECT_EQ(openAfter.get_future().get(), before - 1);
  EXPECT_FALSE(*reported);
}

}  // namespace
}  // namespace ferrowire::net
