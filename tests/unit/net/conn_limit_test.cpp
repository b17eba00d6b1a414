#include "net/conn_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace ferrowire::net {
namespace {

TEST(ConnLimit, ParksAtTheLimitAndWakesOnGive) {
  ConnLimit limit(2);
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
  ConnLimit limit(3);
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

}  // namespace
}  // namespace ferrowire::net
