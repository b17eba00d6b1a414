// Replays every committed fuzz input (tests/fuzz/corpus/<target>/) through
// its target function, so inputs that once crashed stay fixed in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "fuzz_target.h"

namespace ferrowire::fuzz {
namespace {

struct Target {
  const char* name;
  int (*run)(const uint8_t*, size_t);
};

constexpr Target kTargets[] = {
    {"cli_options", FuzzCliOptions}, {"preprocess", FuzzPreprocess},
    {"config_decode", FuzzConfigDecode}, {"custom", FuzzCustom},
    {"json_display", FuzzJsonDisplay}, {"keypair", FuzzKeyPair},
    {"pem", FuzzPem}, {"server_name", FuzzServerName},
    {"sigalgs", FuzzSigalgs}, {"alpn", FuzzAlpn},
    {"supported_versions", FuzzSupportedVersions}, {"key_fit", FuzzKeyFit},
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

// The input being replayed, named on stderr when a check aborts.
char currentInput[4096];

void onAbort(int sig) {
  const char msg[] = "crashing fuzz input: ";
  (void)!write(2, msg, sizeof msg - 1);
  (void)!write(2, currentInput, strlen(currentInput));
  (void)!write(2, "\n", 1);
  signal(sig, SIG_DFL);
  raise(sig);
}

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, EverySeed) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(FERROWIRE_FUZZ_CORPUS) / GetParam().name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no seeds in " << dir;

  signal(SIGABRT, onAbort);
  for (const fs::path& file : files) {
    std::snprintf(currentInput, sizeof currentInput, "%s", file.c_str());
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    EXPECT_EQ(GetParam().run(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0) << file;
  }
  signal(SIGABRT, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ferrowire::fuzz
