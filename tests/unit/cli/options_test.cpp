#include "cli/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferrowire::cli {
namespace {

ParseOutcome parse(std::vector<std::string> args) { return ParseOptions(args, "fw"); }

TEST(Options, ParsedModesSwitchesAndConfigPath) {
  struct Case {
    std::vector<std::string> args;
    bool foreground, daemon, mono;
    std::string config;
  };
  const std::vector<Case> cases = {
      {{}, false, false, false, ""},
      {{"-foreground"}, true, false, false, ""},
      {{"--foreground", "--mono"}, true, false, true, ""},
      {{"--daemon=1", "--mono=T"}, false, true, true, ""},
      {{"--mono", "--mono=False"}, false, false, false, ""},  // last value wins
      {{"--config=a.json"}, false, false, false, "a.json"},
      {{"--config", "b.json", "--mono"}, false, false, true, "b.json"},
      {{"--config", "--mono"}, false, false, false, "--mono"},
      {{"--config="}, false, false, false, ""},
      {{"--config=x=y"}, false, false, false, "x=y"},
      {{"--mono", "--", "--daemon"}, false, false, true, ""},
      {{"extra", "--mono"}, false, false, false, ""},
      {{"-", "--mono"}, false, false, false, ""},
  };
  for (const auto& c : cases) {
    ParseOutcome r = parse(c.args);
    ASSERT_FALSE(r.exit) << r.errorText;
    EXPECT_EQ(r.options.foreground, c.foreground);
    EXPECT_EQ(r.options.daemon, c.daemon);
    EXPECT_EQ(r.options.mono, c.mono);
    EXPECT_EQ(r.options.configFile, c.config);
  }
}

TEST(Options, CommandLinesThatStopParsingGiveCodeAndListing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string firstLine;
  };
  const std::vector<Case> cases = {
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--config"}, 2, "flag needs an argument: -config"},
      {{"--mono=2"}, 2, "invalid boolean value \"2\" for -mono: parse error"},
      {{"---x"}, 2, "bad flag syntax: ---x"},
      {{"-="}, 2, "bad flag syntax: -="},
      {{"-h"}, 0, "Usage of fw:"},
      {{"--mono", "--h"}, 0, "Usage of fw:"},
  };
  for (const auto& c : cases) {
    ParseOutcome r = parse(c.args);
    ASSERT_TRUE(r.exit);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.errorText.substr(0, r.errorText.find('\n')), c.firstLine);
    EXPECT_TRUE(r.errorText.ends_with("  -version\n    \tDisplay version information.\n"));
  }
}

TEST(Options, ModesConflict) {
  Options o;
  EXPECT_FALSE(ModesConflict(o));
  o.help = true;
  o.mono = o.showPid = o.showPassphrase = true;
  EXPECT_FALSE(ModesConflict(o));
  o.version = true;
  EXPECT_TRUE(ModesConflict(o));
}

}  // namespace
}  // namespace ferrowire::cli
