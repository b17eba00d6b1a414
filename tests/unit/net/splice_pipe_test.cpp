#include "net/splice_pipe.h"

#include <fcntl.h>

#include <vector>

#include <gtest/gtest.h>

namespace ferrowire::net {
namespace {

int Capacity(const Pipe& p) { return ::fcntl(p.writeFd, F_GETPIPE_SZ); }

TEST(PipePool, EnlargesAFewPipesOnlyAndGivesTheirShareBackWhenTheyClose) {
  PipePool pool(2 * kLargePipesMax);
  std::vector<Pipe> lent;
  for (size_t i = 0; i < kLargePipesMax + 4; ++i) {
    lent.push_back(pool.take());
    ASSERT_TRUE(lent.back());
  }
  // The first ones are large, those past the process's share the default.
  for (size_t i = 0; i < lent.size(); ++i) {
    bool large = i < kLargePipesMax;
    EXPECT_EQ(lent[i].large, large) << i;
    EXPECT_EQ(Capacity(lent[i]), large ? static_cast<int>(kLargePipe) : 65536) << i;
  }
  EXPECT_EQ(pool.large(), kLargePipesMax);

  // Given back, a pipe stays large in the pool; closed, its share is free.
  pool.give(lent[0]);
  EXPECT_EQ(pool.large(), kLargePipesMax);
  pool.destroy(lent[1]);
  EXPECT_EQ(pool.large(), kLargePipesMax - 1);
  Pipe reused = pool.take();  // from the pool
  EXPECT_TRUE(reused.large);
  Pipe fresh = pool.take();  // new, in the freed share
  EXPECT_TRUE(fresh.large);
  EXPECT_EQ(Capacity(fresh), static_cast<int>(kLargePipe));
  Pipe past = pool.take();
  EXPECT_FALSE(past.large);

  for (Pipe* p : {&reused, &fresh, &past}) pool.destroy(*p);
  for (Pipe& p : lent) pool.destroy(p);
  EXPECT_EQ(pool.large(), 0u);
  // Every share is back: another pool gets large pipes again.
  PipePool other;
  Pipe again = other.take();
  EXPECT_TRUE(again.large);
  other.destroy(again);
}

}  // namespace
}  // namespace ferrowire::net
