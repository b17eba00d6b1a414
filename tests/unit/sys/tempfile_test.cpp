/*
 * Checks that temporary files are created with the right name, mode, owner and content, and
 * deleted only under the temporary directory. Each test gets a fresh directory through TMPDIR,
 * which is restored afterwards.
 */
#include "sys/tempfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace ferrowire::sys {
namespace {

class TempFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fw-tempfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    old_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    // The trailing slashes make the code cope with a TMPDIR that is not in its plainest form.
    setenv("TMPDIR", (dir_ + "//").c_str(), 1);
  }
  void TearDown() override {
    // An empty old_ stands for a variable that was not set.
    if (old_.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, old_;
};

TEST_F(TempFile, CreatesPrivateUniqueFiles) {
  auto a = CreateTempByData("secret", 0600, "ferrowire-");
  auto b = CreateTempByData("other", 0600, "ferrowire-");
  ASSERT_FALSE(a.error) << a.error->text;
  ASSERT_FALSE(b.error);
  EXPECT_NE(a.path, b.path);
  std::string name = std::filesystem::path(a.path).filename();
  EXPECT_TRUE(std::regex_match(name, std::regex("ferrowire-[0-9]+"))) << name;
  struct stat st {};
  ASSERT_EQ(stat(a.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  std::ifstream in(a.path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "secret");
}

TEST_F(TempFile, DeletesOnlyInsideTheTemporaryDirectory) {
  auto a = CreateTempByData("x", 0600, "ferrowire-");
  ASSERT_FALSE(a.error);
  // Another spelling of the same directory does not count.
  std::string dotted = "/tmp/.." + a.path;
  // The dotted path leads to the same file through `/tmp/..`, yet the call reports no error and
  // leaves the file.
  EXPECT_FALSE(DeleteTempFiles(dotted));
  EXPECT_TRUE(std::filesystem::exists(a.path));
  EXPECT_FALSE(DeleteTempFiles(a.path));
  EXPECT_FALSE(std::filesystem::exists(a.path));
  // A missing file inside is an error; a path outside is left alone.
  Status err = DeleteTempFiles(a.path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, std::errc::no_such_file_or_directory);
  // This path would give an error if deletion were tried, as the missing file above did.
  EXPECT_FALSE(DeleteTempFiles("/etc/hostname-not-removed"));
}

}  // namespace
}  // namespace ferrowire::sys
