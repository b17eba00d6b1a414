#include "cli/usage.h"

#include <gtest/gtest.h>

namespace ferrowire::cli {
namespace {

TEST(Usage, BuildNumberTakesTheHighestRevision) {
  GetBuild("$Rev: 12 $");
  GetBuild("no colon");
  GetBuild("$Rev: x $");
  RegisterRevisions();
  EXPECT_EQ(buildNumber(), 6137);
  GetBuild("$Rev: 17 $");
  EXPECT_EQ(buildNumber(), 6137);
}

TEST(Usage, DirectoryLineIsPlainText) {
  std::string s = UsageScreen(std::string("/opt/100%s dir"));
  EXPECT_NE(s.find("      - \033[38;5;27m/opt/100%s dir/ferrowire.json\033[0m\n"), std::string::npos);
  std::string fallback = UsageScreen(Fail("not found"));
  EXPECT_NE(fallback.find("ferrowire.json\033[0m in the directory where the command is located\n"), std::string::npos);
}

}  // namespace
}  // namespace ferrowire::cli
