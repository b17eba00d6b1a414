/*
 * Checks how certificate and key paths are resolved against the config file and what loadFiles()
 * does with the result. The loading tests put tunnels into globalConfig, call loadFiles(), then
 * read the same records back, since paths, PEM texts and pass phrases are stored in place. An
 * empty return value means success. The fixture makes its key files once for the suite and resets
 * the two config globals before each test. Where a pass phrase may be asked for, a pipe stands in
 * for standard input and must be in place before the call.
 */
#include "config/load_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "config/keypair.h"
#include "config/keypair_fixture.h"
#include "config/model.h"
#include "config/pem.h"
#include "console/scoped_mono.h"

namespace ferrowire::config {
namespace {

using ferrowire::testing::OpensslDir;

TEST(ResolvePathTest, SlashRules) {
  struct Case {
    const char* path;
    const char* configFile;
    const char* want;
  };
  // Relative paths are joined to the config file's directory and then tidied: "../certs/a.crt"
  // beside /etc/ferrowire/ferrowire.json becomes /etc/certs/a.crt. Blanks are trimmed first, and a
  // path of blanks alone gives "", not the directory. A backslash is an ordinary character.
  const Case cases[] = {
      {"server.crt", "/etc/ferrowire/ferrowire.json", "/etc/ferrowire/server.crt"},
      {"../certs/a.crt", "/etc/ferrowire/ferrowire.json", "/etc/certs/a.crt"},
      {"/srv/b.crt", "/etc/ferrowire/ferrowire.json", "/srv/b.crt"},
      {"/srv/../b.crt", "/etc/ferrowire/ferrowire.json", "/srv/../b.crt"},  // absolute: unchanged
      {"server.crt", "ferrowire.json", "server.crt"},
      {"./x//server.crt", "conf/ferrowire.json", "conf/x/server.crt"},
      {"  server.crt\t", "a/b/c.json", "a/b/server.crt"},
      {"   ", "/etc/ferrowire/ferrowire.json", ""},
      {"", "/etc/ferrowire/ferrowire.json", ""},
      {"C:\\x.crt", "/etc/f.json", "/etc/C:\\x.crt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ResolvePath(c.path, c.configFile), c.want);
  }
}

// Standard input replaced by a pipe holding `input` for the test's life.
class StdinFrom {
 public:
  // Nothing reads the pipe until the constructor is done, so `input` must fit in the pipe's buffer
  // or write() would block for good.
  explicit StdinFrom(const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With the only write end closed, a read past the last byte reports end of file instead of
    // hanging the test.
    close(fds[1]);
    // Keep a handle on the real standard input before dup2() replaces it; the destructor has no
    // other way back to it.
    saved_ = dup(STDIN_FILENO);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
  }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

class LoadFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<OpensslDir>();
    ASSERT_TRUE(dir->MakeSelfSigned("ec", "EC"));
    ASSERT_TRUE(dir->MakeSelfSigned("rsa", "RSA"));
    // A wrong pass phrase passes the padding check about once in 256 tries
    // and then fails with another text: re-encrypt (new IV) until every
    // wrong answer the tests below give fails that check.
    bool usable = false;
    // Seven phrases at about 1 in 256 each spoil roughly 3% of the encryptions, so the first
    // attempt nearly always serves and sixteen failures in a row are next to impossible.
    for (int attempt = 0; attempt < 16 && !usable; ++attempt) {
      ASSERT_TRUE(dir->Run("rsa -in rsa.key -traditional -aes256 -passout pass:secret -out rsa-enc.key"));
      auto block = DecodePem(dir->Read("rsa-enc.key"));
      ASSERT_TRUE(block.has_value());
      usable = true;
      // Every wrong phrase used below must be listed here, including "" for a record without one.
      // A new test with another wrong answer that is not listed would fail now and then.
      for (const char* wrong : {"", "old", "wrong", " secret ", "a", "b", "c"}) {
        if (DecryptPemBlock(*block, wrong)) usable = false;
      }
    }
    ASSERT_TRUE(usable);
    std::filesystem::create_directories(dir->Path("sub"));
  }
  static void TearDownTestSuite() { dir.reset(); }

  // loadFiles() changes globalConfig, so a test must not see the tunnels of the one before. The
  // config file sits in "sub", which makes "../ec.crt" mean ec.crt in the fixture's own directory.
  void SetUp() override {
    globalConfig = Config{};
    configPath = dir->Path("sub/ferrowire.json");
  }

  // The connect side keeps "tls" at false, so only the listener's files matter unless a test says
  // otherwise.
  static Tunnel TlsTunnel(CertKeyPair pair) {
    Tunnel t;
    t.Listen.Addr = "127.0.0.1";
    t.Listen.Port = 8443;
    t.Listen.Certs = std::vector<CertKeyPair>{pair};
    t.Connect.Addr = "127.0.0.1";
    t.Connect.Port = 80;
    return t;
  }

  static std::unique_ptr<OpensslDir> dir;
  console::ScopedMono plain_{true};
};

std::unique_ptr<OpensslDir> LoadFilesTest::dir;

TEST_F(LoadFilesTest, StoresResolvedPathsAndTexts) {
  Tunnel t = TlsTunnel({" ../ec.crt ", dir->Path("ec.key"), "", "", ""});
  t.Listen.ClientAuth = " Required ";
  t.Listen.CACerts = std::vector<std::string>{"../ec.crt"};
  t.Connect.CACerts = std::vector<std::string>{"not read.crt"};  // "tls" is false
  Tunnel plain;
  globalConfig.Tunnels = std::vector<Tunnel>{t, plain};

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(loadFiles());
  // Blanks count for the listener, which asks for no certificate then: the
  // one thing said.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "WARNING: Unknown client-auth \" Required \" asks for no client certificate: "
            "0:<127.0.0.1:8443 -> 127.0.0.1:80>.\n");

  const Tunnel& got = (*globalConfig.Tunnels)[0];
  const CertKeyPair& pair = (*got.Listen.Certs)[0];
  EXPECT_EQ(pair.CertFile, dir->Path("ec.crt"));
  EXPECT_EQ(pair.KeyFile, dir->Path("ec.key"));
  EXPECT_EQ(pair.CertPem, dir->Read("ec.crt"));
  EXPECT_EQ(pair.KeyPem, dir->Read("ec.key"));
  EXPECT_EQ(got.Listen.ClientAuth, " Required ");
  ASSERT_TRUE(got.Listen.CADatas.has_value());
  ASSERT_EQ(got.Listen.CADatas->size(), 1u);
  EXPECT_EQ((*got.Listen.CADatas)[0].CertFile, dir->Path("ec.crt"));
  EXPECT_EQ((*got.Listen.CACerts)[0], dir->Path("ec.crt"));
  // Without "tls" the connect side's list is neither resolved nor read: the path stays as written,
  // and the file that does not exist causes no warning.
  EXPECT_EQ((*got.Connect.CACerts)[0], "not read.crt");
  EXPECT_FALSE(got.Connect.CADatas.has_value());

  const Tunnel& other = (*globalConfig.Tunnels)[1];
  ASSERT_TRUE(other.Listen.CADatas.has_value());  // always a list on the listen side
  EXPECT_TRUE(other.Listen.CADatas->empty());
  EXPECT_FALSE(other.Connect.CADatas.has_value());
}

TEST_F(LoadFilesTest, RightPassphraseInTheFileAsksNothing) {
  globalConfig.Tunnels = std::vector<Tunnel>{TlsTunnel({"../rsa.crt", "../rsa-enc.key", "", "", "secret"})};
  // Should a prompt appear by mistake, it gets this line instead of waiting on a terminal.
  StdinFrom stdin_("never read\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(loadFiles());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(LoadFilesTest, TypedPassphraseIsStored) {
  globalConfig.Tunnels = std::vector<Tunnel>{TlsTunnel({"../rsa.crt", " ../rsa-enc.key", "", "", "old"})};
  // The stored "old" fails without a message, "wrong" uses up the first prompt, and " secret " is
  // accepted at the second once its blanks are gone. The prompt shows the path as written, hence
  // the two spaces before "../".
  StdinFrom stdin_("wrong\n secret \nleft over\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(loadFiles());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Enter  ../rsa-enc.key pass phrase: \nEnter  ../rsa-enc.key pass phrase: \n");
  EXPECT_EQ((*(*globalConfig.Tunnels)[0].Listen.Certs)[0].Passphrase, "secret");
  char rest[32] = {};
  // "left over" and its newline make 10 bytes. Reading ahead into a buffer would leave fewer.
  EXPECT_EQ(read(STDIN_FILENO, rest, sizeof rest), 10);  // nothing beyond the answers was taken
}

TEST_F(LoadFilesTest, ThreePromptsThenTheTunnelFails) {
  globalConfig.Tunnels = std::vector<Tunnel>{TlsTunnel({"../rsa.crt", "../rsa-enc.key", "", "", ""})};
  // The fourth line is the right phrase, so a fourth prompt would let the load succeed and the
  // exit test fail.
  StdinFrom stdin_("a\nb\nc\nsecret\n");
  // loadFiles() only returns the fatal status; ending the process is left to the caller, which
  // this lambda plays inside the child process of EXPECT_EXIT.
  auto loadOrEnd = [] {
    if (console::FatalStatus fatal = loadFiles()) console::EndWith(*fatal);
  };
  EXPECT_EXIT(loadOrEnd(), ::testing::ExitedWithCode(2),
              "^(Enter \\.\\./rsa-enc\\.key pass phrase: \n){3}"
              "WARNING: Failed to load server certificate: \\.\\./rsa\\.crt\\.\n"
              "         Error: x509: decryption password incorrect\\.\n"
              "ABORTED: Failed read certiticate or private key files\\.\n$");
}

}  // namespace
}  // namespace ferrowire::config
