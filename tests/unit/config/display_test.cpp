#include "config/display.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/model.h"
#include "console/scoped_mono.h"

namespace ferrowire::config {
namespace {

namespace fs = std::filesystem;

class ShowConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferrowire-show-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    configPath = dir_ + "/ferrowire.json";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    configPath.clear();
  }
  void writeConfig(const std::string& text) { std::ofstream(configPath) << text; }

  // What showConfig writes to standard output; its fatal report is printed
  // and ends the process as the top does.
  std::string show(bool mono, bool showPassphrase) {
    console::ScopedMono mode(mono);
    std::string outPath = dir_ + "/stdout";
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int saved = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    console::FatalStatus fatal = showConfig(showPassphrase);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    if (fatal) console::EndWith(*fatal);
    std::ifstream in(outPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(ShowConfigTest, MonoDisplayOfATlsTunnelByteForByte) {
  writeConfig(
      "{ \"user\": \"nobody\", \"tunnels\": [ {\n"
      "  \"listen\": { \"address\": \"0.0.0.0\", \"port\": 443, \"certs\": [\n"
      "    { \"cert\": \"server.crt\", \"key\": \"server.key\", \"passphrase\": \"seven77\" } ] },\n"
      "  \"connect\": { \"address\": \"127.0.0.1\", \"port\": 80 } } ] }\n");
  std::string expected = "Configuration file: " + configPath + "\n" +
                         R"({
    "user": "nobody",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "0.0.0.0",
                "port": 443,
                "certs": [
                    {
                        "cert": "server.crt",
                        "key": "server.key",
                        "passphrase": "*******"
                    }
                ],
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "custom": ""
            },
            "connect": {
                "address": "127.0.0.1",
                "port": 80,
                "timeout": 0,
                "tls": false,
                "server-name": "",
                "certs": [],
                "server-verify": "",
                "ca": [],
                "custom": ""
            }
        }
    ]
}
)";
  EXPECT_EQ(show(true, false), expected);
}

TEST_F(ShowConfigTest, ColourHeadingAndNullTunnels) {
  writeConfig("{\"user\": \"a&b\"}");
  EXPECT_EQ(show(false, false),
            "\033[1;1mConfiguration file: \033[0m\033[38;5;19m" + configPath + "\033[0m\n"
            "\033[35;1m{\033[0m\n"
            "\033[34m    \"user\"\033[31;1m: \033[0m\033[38;5;33m\"a&b\"\033[0m\033[31;1m,\033[0m\n"
            "\033[34m    \"group\"\033[31;1m: \033[0m\033[38;5;33m\"\"\033[0m\033[31;1m,\033[0m\n"
            "\033[34m    \"tunnels\"\033[31;1m: \033[0m\033[38;5;209mnull\033[0m\033[31;1m\033[0m\n"
            "\033[35;1m}\033[0m\n\n");
}

TEST_F(ShowConfigTest, PassphraseMaskingAndProgramOnlyKeys) {
  writeConfig(R"({"tunnels": [{
    "listen": {"certs": [{"passphrase": "  \t"}, {"passphrase": "\u00e9\u00e9\u00e9"}, {"passphrase": ""}],
               "ca": null, "ca_pem": [{"cert": "x", "cert_pem": "PEM"}]},
    "connect": {"certs": [{"cert": "c", "key_pem": "KEY", "passphrase": "a<b>&"}]}}]})");
  std::string masked = show(true, false);
  EXPECT_NE(masked.find("\"passphrase\": \"  \\t\""), std::string::npos) << masked;
  EXPECT_NE(masked.find("\"passphrase\": \"******\""), std::string::npos);  // 3 characters, 6 bytes
  EXPECT_NE(masked.find("\"passphrase\": \"\""), std::string::npos);
  EXPECT_NE(masked.find("\"passphrase\": \"*****\""), std::string::npos);
  EXPECT_EQ(masked.find("_pem"), std::string::npos);
  EXPECT_NE(masked.find("\"ca\": [],"), std::string::npos);

  std::string shown = show(true, true);
  EXPECT_NE(shown.find("\"passphrase\": \"a<b>&\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"passphrase\": \"\xc3\xa9\xc3\xa9\xc3\xa9\""), std::string::npos) << shown;
}

TEST_F(ShowConfigTest, FailuresEndWithCodeThree) {
  EXPECT_EXIT(show(true, false), ::testing::ExitedWithCode(3),
              "^ABORTED: Failed to read configuration file: " + configPath + "\\.\n         Error: stat " +
                  configPath + ": No such file or directory\\.\n$");
  writeConfig("{\n\"user\": \"x\",\n}");
  EXPECT_EXIT(show(true, false), ::testing::ExitedWithCode(3),
              "^ABORTED: Failed to preprocess configuration file: " + configPath +
                  "\\.\n         Error: Invalid right delimiter \\(}]\\) in line 3 of file " + configPath + "\\.\n$");
  writeConfig("{\"tunnels\": [{\"listen\": {\"port\": \"443\"}}]}");
  EXPECT_EXIT(show(true, false), ::testing::ExitedWithCode(3),
              "^ABORTED: Failed to parse configuration file: " + configPath + "\\.\n         Error: ");
}

}  // namespace
}  // namespace ferrowire::config
