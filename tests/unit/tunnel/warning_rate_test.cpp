#include "tunnel/warning_rate.h"

#include <gtest/gtest.h>

namespace ferrowire::tunnel {
namespace {

using std::chrono::milliseconds;

TEST(WarningRate, AFewASecondAreShownAndTheRestCounted) {
  WarningRate rate;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  struct Step {
    milliseconds at;
    int occurrences;
    int shown;
  };
  // A flood in one second, a quiet one, then another flood that crosses into
  // the next second.
  const Step steps[] = {
      {milliseconds(0), 3, 3}, {milliseconds(500), 10, 2}, {milliseconds(999), 1, 0},
      {milliseconds(2000), 7, 5}, {milliseconds(3000), 7, 5},
  };
  uint64_t hidden = 0;
  int firstHidden = 0;
  for (const Step& s : steps) {
    int shown = 0;
    for (int i = 0; i < s.occurrences; ++i) {
      if (rate.admit(t0 + s.at)) {
        ++shown;
      } else {
        if (rate.hide()) ++firstHidden;
        ++hidden;
      }
    }
    EXPECT_EQ(shown, s.shown) << s.at.count();
  }
  EXPECT_EQ(hidden, 9u + 2u + 2u);
  EXPECT_EQ(firstHidden, 1);  // one report is arranged until the count is taken
  EXPECT_EQ(rate.takeHidden(), hidden);
  EXPECT_EQ(rate.takeHidden(), 0u);
  EXPECT_FALSE(rate.admit(t0 + milliseconds(3500)));
  EXPECT_TRUE(rate.hide());  // counting starts again after a report
}

}  // namespace
}  // namespace ferrowire::tunnel
