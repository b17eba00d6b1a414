#include "config/reload_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "config/keypair_fixture.h"
#include "config/load_files.h"
#include "config/model.h"

namespace ferrowire::config {
namespace {

using ferrowire::testing::OpensslDir;

class ReloadFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<OpensslDir>();
    ASSERT_TRUE(dir->MakeSelfSigned("a", "EC"));
    ASSERT_TRUE(dir->MakeSelfSigned("b", "EC"));
  }
  static void TearDownTestSuite() { dir.reset(); }

  // A tunnel as start-up leaves it: paths relative to the directory, texts
  // of "a" loaded, on both sides.
  static Tunnel loaded() {
    Tunnel t;
    CertKeyPair pair{"a.crt", "a.key", dir->Read("a.crt"), dir->Read("a.key"), ""};
    t.Listen.Certs.emplace({pair});
    t.Listen.CACerts = std::vector<std::string>{"a.crt"};
    t.Listen.CADatas.emplace({CertItem{"a.crt", dir->Read("a.crt")}});
    t.Connect.ConnectTLS = true;
    t.Connect.Certs.emplace({pair});
    t.Connect.CACerts = std::vector<std::string>{"a.crt"};
    t.Connect.CADatas.emplace({CertItem{"a.crt", dir->Read("a.crt")}});
    return t;
  }

  static std::unique_ptr<OpensslDir> dir;
};

std::unique_ptr<OpensslDir> ReloadFilesTest::dir;

TEST_F(ReloadFilesTest, RelativePathsAreReadFromTheStartDirectory) {
  // The process runs elsewhere now; the start directory finds the files.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir("/"), 0);
  Tunnel t = loaded();
  dir->Write("a.crt", dir->Read("b.crt"));
  dir->Write("a.key", dir->Read("b.key"));
  auto next = ReloadTunnelFiles(t, dir->Path(""));
  auto lost = ReloadTunnelFiles(t, "");
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(next.has_value()) << next.error().text;
  for (const auto* side : {&next->Listen.Certs, &next->Connect.Certs}) {
    EXPECT_EQ((**side)[0].CertPem, dir->Read("b.crt"));
    EXPECT_EQ((**side)[0].KeyPem, dir->Read("b.key"));
    EXPECT_EQ((**side)[0].CertFile, "a.crt");  // paths stay as they were
  }
  EXPECT_EQ((*next->Listen.CADatas)[0].CertPem, dir->Read("b.crt"));
  EXPECT_EQ((*next->Connect.CADatas)[0].CertPem, dir->Read("b.crt"));
  // Without it, a relative path is read from the current directory.
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().text, "stat a.crt: No such file or directory");
}

TEST_F(ReloadFilesTest, PlainSidesAreLeftAlone) {
  Tunnel t = loaded();
  t.Listen.Certs.emplace();
  t.Connect.ConnectTLS = false;
  t.Listen.CACerts = std::vector<std::string>{"missing.crt"};
  t.Connect.CACerts = std::vector<std::string>{"missing.crt"};
  EXPECT_FALSE(HasTlsMaterial(t));
  auto next = ReloadTunnelFiles(t, dir->Path(""));
  ASSERT_TRUE(next.has_value()) << next.error().text;
  t.Connect.ConnectTLS = true;
  EXPECT_TRUE(HasTlsMaterial(t));
}

TEST(NoteWorkDirTest, SetOnlyForRelativePaths) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  struct Case {
    const char* cert;
    const char* ca;
    bool connectTls;
    bool set;
  };
  const Case cases[] = {
      {"/etc/a.crt", "/etc/ca.crt", true, false},
      {"a.crt", "/etc/ca.crt", true, true},
      {"/etc/a.crt", "ca.crt", true, true},
      {"/etc/a.crt", "ca.crt", false, false},  // a plain connect side is never read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " " + c.ca);
    Config cfg;
    cfg.WorkDir = "/left/over";
    Tunnel t;
    t.Listen.Certs.emplace({CertKeyPair{"/etc/a.crt", "/etc/a.key", "", "", ""}});
    t.Connect.ConnectTLS = c.connectTls;
    t.Connect.Certs.emplace({CertKeyPair{c.cert, "/etc/a.key", "", "", ""}});
    t.Connect.CACerts = std::vector<std::string>{c.ca};
    cfg.Tunnels.emplace({t});
    NoteWorkDir(cfg);
    EXPECT_EQ(cfg.WorkDir, c.set ? std::string(cwd) : std::string());
  }
}

}  // namespace
}  // namespace ferrowire::config
