#include "tunnel/conn_track.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "console/messages.h"

namespace ferrowire::tunnel {
namespace {

TEST(ConnLimit, ParksAtTheLimitAndWakesOnGive) {
  net::ConnLimit limit(2);
  EXPECT_TRUE(limit.TryTake());
  EXPECT_TRUE(limit.TryTake());
  EXPECT_FALSE(limit.TryTake());
  int woken = 0;
  EXPECT_TRUE(limit.Park([&] { ++woken; }));
  EXPECT_TRUE(limit.Park([&] { ++woken; }));
  limit.Give();
  EXPECT_EQ(woken, 2);  // every parked loop tries again
  // A slot is free: parking is refused so that the caller takes it.
  EXPECT_FALSE(limit.Park([&] { ++woken; }));
  EXPECT_TRUE(limit.TryTake());
  limit.Give();
  EXPECT_EQ(woken, 2);
}

// Loops on several threads never hold more slots than the limit, and no
// wake-up is lost: every parked loop is woken by a later give.
TEST(ConnLimit, CountsAcrossThreads) {
  net::ConnLimit limit(3);
  std::atomic<int> inside{0}, most{0}, done{0}, lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        while (!limit.TryTake()) {
          std::atomic<bool> woke{false};
          if (limit.Park([&woke] { woke = true; })) {
            // A lost wake-up would leave this loop parked for good.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!woke && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            if (!woke) {
              ++lost;
              return;
            }
          }
        }
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
        limit.Give();
      }
      ++done;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(done.load(), 4);
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(limit.active(), 0);
}

TEST(ConnectionLine, MonoAndColour) {
  ConnTrack t;
  auto tunnel = std::make_shared<config::Tunnel>();
  tunnel->Listen.Addr = "127.0.0.1";
  tunnel->Listen.Port = 8443;
  tunnel->Connect.Addr = "127.0.0.1";
  tunnel->Connect.Port = 80;
  t.tunnel = tunnel;
  t.mono = true;
  t.start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  t.client = "192.0.2.1:5000";
  t.backend = "127.0.0.1:80";
  t.up = 12;
  t.down = 345;
  std::string line = ConnectionLine(t, nullptr, nullptr, ConnEnd::TimedOut, {});
  ASSERT_EQ(line.rfind("CONNECTION: Tunnel <127.0.0.1:8443 -> 127.0.0.1:80>: client 192.0.2.1:5000, backend "
                       "127.0.0.1:80, 12 bytes up, 345 bytes down, 1.",
                       0),
            0u)
      << line;
  EXPECT_TRUE(line.ends_with(" s, timed out.\n")) << line;
  t.mono = false;
  line = ConnectionLine(t, nullptr, nullptr, ConnEnd::DialFailed, "dial tcp 127.0.0.1:80: i/o timeout");
  EXPECT_TRUE(line.starts_with("\033[38;5;25;1mCONNECTION: \033[0;38;5;31mTunnel \033[38;5;32m<127.0.0.1:8443"))
      << line;
  EXPECT_TRUE(line.ends_with("dial failed: dial tcp 127.0.0.1:80: i/o timeout\033[38;5;31m.\033[0m\n")) << line;
}

}  // namespace
}  // namespace ferrowire::tunnel
