#include "base/move_only_function.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

namespace ferrowire {
namespace {

// Counts how many copies of a capture are alive.
struct Alive {
  std::shared_ptr<int> count;
  explicit Alive(std::shared_ptr<int> c) : count(std::move(c)) { ++*count; }
  Alive(Alive&& o) noexcept : count(o.count) { ++*count; }
  ~Alive() { --*count; }
};

// A small capture is kept inline, a large one on the heap: both must move
// with the function, run there, and be destroyed exactly once.
TEST(MoveOnlyFunction, OwnsItsCaptureWhereverItIsKept) {
  for (bool large : {false, true}) {
    SCOPED_TRACE(large);
    auto count = std::make_shared<int>(0);
    {
      auto owned = std::make_unique<int>(7);
      std::array<char, 256> padding{};
      MoveOnlyFunction<int(int)> f;
      if (large) {
        f = [a = Alive(count), owned = std::move(owned), padding](int n) { return *owned + n + padding[0]; };
      } else {
        f = [a = Alive(count), owned = std::move(owned)](int n) { return *owned + n; };
      }
      EXPECT_EQ(*count, 1);
      MoveOnlyFunction<int(int)> g = std::move(f);
      EXPECT_FALSE(f);
      ASSERT_TRUE(g);
      EXPECT_EQ(g(1), 8);
      MoveOnlyFunction<int(int)> h;
      h = std::move(g);
      EXPECT_EQ(h(2), 9);
      EXPECT_EQ(*count, 1);
      h = nullptr;
      EXPECT_FALSE(h);
      EXPECT_EQ(*count, 0);
      h = [a = Alive(count)](int n) { return n; };
      EXPECT_EQ(*count, 1);
    }
    EXPECT_EQ(*count, 0);
  }
}

TEST(MoveOnlyFunction, PassesMoveOnlyArgumentsAndEmptyStates) {
  MoveOnlyFunction<std::string(std::unique_ptr<std::string>)> take = [](std::unique_ptr<std::string> s) {
    return *s + "!";
  };
  EXPECT_EQ(take(std::make_unique<std::string>("x")), "x!");

  MoveOnlyFunction<void()> none = nullptr;
  EXPECT_FALSE(none);
  void (*fp)() = nullptr;
  MoveOnlyFunction<void()> fromNull = fp;
  EXPECT_FALSE(fromNull);
}

}  // namespace
}  // namespace ferrowire
