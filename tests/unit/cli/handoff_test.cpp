#include "cli/handoff.h"

#include <gtest/gtest.h>

#include "console/scoped_mono.h"

namespace ferrowire::cli {
namespace {

// The background copy prints as the foreground process did: plain mode
// travels on its command line.
TEST(HandOff, DaemonArgumentsCarryThePlainMode) {
  using Args = std::vector<std::string>;
  {
    console::ScopedMono plain(true);
    EXPECT_EQ(DaemonArguments("/tmp/f", true), (Args{"--daemon", "--config", "/tmp/f", "--mono", "--show-pid"}));
    EXPECT_EQ(DaemonArguments("/tmp/f", false), (Args{"--daemon", "--config", "/tmp/f", "--mono"}));
  }
  console::ScopedMono colour(false);
  EXPECT_EQ(DaemonArguments("/tmp/f", true), (Args{"--daemon", "--config", "/tmp/f", "--show-pid"}));
  EXPECT_EQ(DaemonArguments("/tmp/f", false), (Args{"--daemon", "--config", "/tmp/f"}));
}

}  // namespace
}  // namespace ferrowire::cli
