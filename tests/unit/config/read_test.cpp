#include "config/read.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/model.h"
#include "console/scoped_mono.h"

namespace ferrowire::config {
namespace {

namespace fs = std::filesystem;

class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferrowire-read-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    globalConfig = Config{};
    configPath.clear();
  }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
  console::ScopedMono plain_{true};
};

TEST_F(ReadConfigTest, ReadConfigFileDecodesThroughThePreprocessor) {
  write("tunnels.json", "{ \"listen\": { \"port\": 8443 } }\n");
  std::string path = write("main.json",
                           "# comment\n{\n  \"user\": \"nobody\",\n  \"tunnels\": [\n%tunnels.json\n  ]\n}\n");
  Config cfg;
  cfg.Group = "kept";
  ASSERT_EQ(cfg.ReadConfigFile(path), std::nullopt);
  EXPECT_EQ(cfg.User, "nobody");
  EXPECT_EQ(cfg.Group, "kept");  // the record is not emptied first
  ASSERT_TRUE(cfg.Tunnels);
  ASSERT_EQ(cfg.Tunnels->size(), 1u);
  EXPECT_EQ((*cfg.Tunnels)[0].Listen.Port, 8443);
}

TEST_F(ReadConfigTest, ReadConfigFileErrors) {
  Config cfg;
  Status err = cfg.ReadConfigFile(dir_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, dir_ + " isn't a file");
  EXPECT_FALSE(IsMissingFile(*err));

  err = cfg.ReadConfigFile(dir_ + "/none.json");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "stat " + dir_ + "/none.json: No such file or directory");
  EXPECT_TRUE(IsMissingFile(*err));

  // A missing file behind an include, and a missing directory on the way, count as missing.
  std::string incl = write("incl.json", "%gone/x.json\n");
  err = cfg.ReadConfigFile(incl);
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsMissingFile(*err)) << err->text;
  std::string plain = write("plain.json", "{}");
  err = cfg.ReadConfigFile(plain + "/x.json");
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsMissingFile(*err)) << err->text;

  // Delimiter and decoding errors do not.
  err = cfg.ReadConfigFile(write("bad.json", "{\n\"a\": 1,\n}"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "Invalid right delimiter (}]) in line 3 of file " + dir_ + "/bad.json");
  EXPECT_FALSE(IsMissingFile(*err));
  err = cfg.ReadConfigFile(write("type.json", "{\"user\": 5}"));
  ASSERT_TRUE(err);
  EXPECT_FALSE(IsMissingFile(*err));

  EXPECT_FALSE(IsMissingFile(SystemError("open x", EACCES)));
  EXPECT_TRUE(IsMissingFile(Error{"x", std::error_code(ENOTDIR, std::system_category())}));
}

TEST_F(ReadConfigTest, ConfigOptionKeepsTheTextAsTyped) {
  write("sub/f.json", "{\"user\": \"u\"}");
  std::string cwd = fs::current_path();
  fs::current_path(dir_);
  EXPECT_FALSE(readConfig("./sub/../sub/f.json"));
  fs::current_path(cwd);
  EXPECT_EQ(configPath, "./sub/../sub/f.json");
  EXPECT_EQ(globalConfig.User, "u");
}

// What the top does with readConfig's fatal report.
void readOrEnd(const std::string& configFile) {
  if (console::FatalStatus fatal = readConfig(configFile)) console::EndWith(*fatal);
}

TEST_F(ReadConfigTest, ConfigOptionFailuresAreFatal) {
  std::string missing = dir_ + "/none.json";
  EXPECT_EXIT(readOrEnd(dir_ + "//none.json"), ::testing::ExitedWithCode(3),
              "^ABORTED: Failed to read configuration file: " + missing +
                  "\\.\n         Error: stat " + missing + ": No such file or directory\\.\n$");
  std::string bad = write("bad.json", "{\n\"a\": 1\n\"b\": 2}");
  EXPECT_EXIT(readOrEnd(bad), ::testing::ExitedWithCode(3),
              "Error: Invalid quotatine mark \\(\"\\) in line 3 of file " + bad + "\\.\n$");
  EXPECT_EXIT(readOrEnd(dir_), ::testing::ExitedWithCode(3),
              "Error: " + dir_ + " isn't a file\\.\n$");
}

}  // namespace
}  // namespace ferrowire::config
