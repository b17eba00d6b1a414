#include "config/keypair.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/keypair_fixture.h"

namespace ferrowire::config {
namespace {

using ferrowire::testing::OpensslDir;

constexpr const char* kCiphers[] = {"des", "des3", "aes128", "aes192", "aes256"};

class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<OpensslDir>();
    const OpensslDir& d = *dir;
    ASSERT_TRUE(d.MakeSelfSigned("rsa", "RSA"));
    ASSERT_TRUE(d.MakeSelfSigned("ec", "EC"));
    ASSERT_TRUE(d.MakeSelfSigned("ed", "ED25519"));
    ASSERT_TRUE(d.MakeSelfSigned("other", "EC"));
    ASSERT_TRUE(d.Run("rsa -in rsa.key -traditional -out rsa1.key"));
    ASSERT_TRUE(d.Run("ec -in ec.key -out ec1.key"));
    ASSERT_TRUE(d.Run("ecparam -name prime256v1 -genkey -out params.key"));
    ASSERT_TRUE(d.Run("req -x509 -new -key params.key -subj /CN=params -days 2 -out params.crt"));
    for (const char* c : kCiphers) {
      std::string provider = std::string(c) == "des" ? " -provider legacy -provider default" : "";
      // A wrong pass phrase makes valid-looking padding about once in 256
      // tries; re-encrypt (new IV) until both wrong ones below are caught by
      // the padding check, so that the exact error text can be asserted.
      bool usable = false;
      for (int attempt = 0; attempt < 8 && !usable; ++attempt) {
        ASSERT_TRUE(d.Run("rsa -in rsa.key -traditional -" + std::string(c) +
                          " -passout pass:secret" + provider + " -out rsa-" + c + ".key"));
        std::string text = d.Read("rsa-" + std::string(c) + ".key");
        auto block = DecodePem(text);
        ASSERT_TRUE(block.has_value());
        auto wrong = DecryptPemBlock(*block, "wrong");
        auto empty = DecryptPemBlock(*block, "");
        usable = !wrong && !empty;
      }
      ASSERT_TRUE(usable);
    }
    // PKCS #8 encrypted keys, as OpenSSL 3 writes them by default and with
    // other schemes it offers.
    ASSERT_TRUE(d.Run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:secret"
                      " -out ec-p8.key"));
    ASSERT_TRUE(d.Run("req -x509 -new -key ec-p8.key -passin pass:secret -subj /CN=p8 -days 2 -out ec-p8.crt"));
    ASSERT_TRUE(d.Run("pkcs8 -topk8 -v2 aes-256-cbc -in rsa.key -passout pass:secret -out rsa-p8.key"));
    ASSERT_TRUE(d.Run("pkcs8 -topk8 -v2 aes-128-cbc -scrypt -in ec.key -passout pass:secret -out ec-scrypt.key"));
    ASSERT_TRUE(d.Run("pkcs8 -topk8 -v1 PBE-SHA1-3DES -in ed.key -passout pass:secret -out ed-pbes1.key"));
    ASSERT_TRUE(d.Run("pkcs8 -topk8 -v2 aes-256-cbc -iter 1 -in rsa.key -passout pass:secret -out rsa-p8-fast.key"));
  }
  static void TearDownTestSuite() { dir.reset(); }

  static std::string Text(const std::string& name) { return dir->Read(name); }

  static std::unique_ptr<OpensslDir> dir;
};

std::unique_ptr<OpensslDir> KeyPairTest::dir;

TEST_F(KeyPairTest, LoadsEveryKeyEncoding) {
  struct Case {
    const char* cert;
    const char* key;
    int type;
  };
  const Case cases[] = {
      {"rsa.crt", "rsa.key", EVP_PKEY_RSA},   // PKCS #8
      {"rsa.crt", "rsa1.key", EVP_PKEY_RSA},  // PKCS #1
      {"ec.crt", "ec.key", EVP_PKEY_EC},      // PKCS #8
      {"ec.crt", "ec1.key", EVP_PKEY_EC},     // SEC 1
      {"ed.crt", "ed.key", EVP_PKEY_ED25519},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto pair = X509KeyPair(Text(c.cert), Text(c.key), "");
    ASSERT_TRUE(pair.has_value()) << pair.error().text;
    ASSERT_EQ(pair->chain.size(), 1u);
    EXPECT_EQ(EVP_PKEY_get_base_id(pair->key.get()), c.type);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(pair->chain[0].get()), pair->key.get()), 1);
  }
}

TEST_F(KeyPairTest, ChainTakesEveryCertificateBlockInOrder) {
  std::string certs = "leading text\n" + Text("ec.crt") + Text("params.key") + Text("rsa.crt");
  auto pair = X509KeyPair(certs, Text("ec.key"), "");
  ASSERT_TRUE(pair.has_value()) << pair.error().text;
  ASSERT_EQ(pair->chain.size(), 2u);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(pair->chain[0].get())), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(pair->chain[1].get())), EVP_PKEY_RSA);
}

TEST_F(KeyPairTest, LaterCertificateBlockThatDoesNotParseKeepsThePair) {
  const std::string junk = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  auto pair = X509KeyPair(Text("ec.crt") + junk + Text("rsa.crt") + junk, Text("ec.key"), "");
  ASSERT_TRUE(pair.has_value()) << pair.error().text;
  ASSERT_EQ(pair->chain.size(), 2u);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(pair->chain[1].get())), EVP_PKEY_RSA);
  // The first block is the leaf, whose key must match: it has to parse.
  auto bad = X509KeyPair(junk + Text("ec.crt"), Text("ec.key"), "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "tls: failed to parse certificate 0 of the certificate input");
}

TEST_F(KeyPairTest, CaCertificatesTakesHeaderlessCertificateBlocksThatParse) {
  const std::string junk = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  std::string withHeader = Text("other.crt");
  withHeader.insert(withHeader.find('\n') + 1, "Comment: a header\n\n");
  std::string text = "leading text\n" + Text("ec.crt") + junk + Text("params.key") + withHeader + Text("rsa.crt");
  auto certs = CaCertificates(text);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(certs[0].get())), EVP_PKEY_EC);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(certs[1].get())), EVP_PKEY_RSA);
  EXPECT_EQ(ERR_peek_error(), 0u);  // the block that did not parse left nothing behind
  // The same block without its header counts.
  EXPECT_EQ(CaCertificates(Text("other.crt")).size(), 1u);
  EXPECT_TRUE(CaCertificates(junk + Text("ec.key")).empty());
  EXPECT_TRUE(CaCertificates("").empty());
}

TEST_F(KeyPairTest, LegacyEncryptedKeys) {
  for (const char* c : kCiphers) {
    SCOPED_TRACE(c);
    std::string key = Text("rsa-" + std::string(c) + ".key");
    ASSERT_NE(key.find("DEK-Info:"), std::string::npos);
    auto good = X509KeyPair(Text("rsa.crt"), key, "secret");
    EXPECT_TRUE(good.has_value()) << good.error().text;
    for (const char* wrong : {"wrong", ""}) {
      auto bad = X509KeyPair(Text("rsa.crt"), key, wrong);
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().text, "x509: decryption password incorrect");
    }
  }
}

TEST_F(KeyPairTest, WrongPassphraseWithLuckyPaddingFailsInTheKeyParse) {
  // Find a pass phrase whose decryption ends in valid padding: the error is
  // then the key parse's, not the wrong-pass-phrase text.
  std::string key = Text("rsa-aes128.key");
  auto block = DecodePem(key);
  ASSERT_TRUE(block.has_value());
  for (int i = 0; i < 20000; ++i) {
    std::string guess = "guess" + std::to_string(i);
    if (!DecryptPemBlock(*block, guess)) continue;
    auto pair = X509KeyPair(Text("rsa.crt"), key, guess);
    ASSERT_FALSE(pair.has_value());
    EXPECT_EQ(pair.error().text, "tls: failed to parse private key");
    return;
  }
  FAIL() << "no pass phrase with valid padding found";
}

TEST_F(KeyPairTest, Pkcs8EncryptedKeys) {
  struct Case {
    const char* cert;
    const char* key;
    int type;
  };
  const Case cases[] = {
      {"ec-p8.crt", "ec-p8.key", EVP_PKEY_EC},      // genpkey -aes256 (PBES2, PBKDF2, AES-256)
      {"rsa.crt", "rsa-p8.key", EVP_PKEY_RSA},      // pkcs8 -topk8 -v2 aes-256-cbc
      {"ec.crt", "ec-scrypt.key", EVP_PKEY_EC},     // PBES2 with scrypt
      {"ed.crt", "ed-pbes1.key", EVP_PKEY_ED25519}, // PBES1, SHA-1 and 3DES
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::string key = Text(c.key);
    ASSERT_NE(key.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    auto good = X509KeyPair(Text(c.cert), key, "secret");
    ASSERT_TRUE(good.has_value()) << good.error().text;
    EXPECT_EQ(EVP_PKEY_get_base_id(good->key.get()), c.type);
    for (const char* wrong : {"wrong", ""}) {
      auto bad = X509KeyPair(Text(c.cert), key, wrong);
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().text, "x509: decryption password incorrect");
    }
  }
  // The right pass phrase for a key of another certificate: decrypted, then
  // refused as for any key.
  auto other = X509KeyPair(Text("ec.crt"), Text("ec-p8.key"), "secret");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().text, "tls: private key does not match public key");
}

TEST_F(KeyPairTest, Pkcs8DecryptionThatIsNoKeyCountsAsWrongPassphrase) {
  // There is no MAC: a wrong pass phrase can pass the padding check. Made
  // here on purpose: bytes that are no PrivateKeyInfo, encrypted with the
  // key's own scheme and "secret", so that decryption itself succeeds.
  auto block = DecodePem(Text("rsa-p8-fast.key"));
  ASSERT_TRUE(block.has_value());
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(block->bytes.size()));
  ASSERT_NE(sig, nullptr);
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_getm(sig, &alg, &data);
  const unsigned char junk[] = "thirty-two bytes of no key at al";
  unsigned char* enc = nullptr;
  int encLen = 0;
  ASSERT_NE(PKCS12_pbe_crypt_ex(alg, "secret", 6, junk, sizeof junk - 1, &enc, &encLen, 1, nullptr, nullptr),
            nullptr);
  ASN1_OCTET_STRING_set(data, enc, encLen);
  OPENSSL_free(enc);
  unsigned char* der = nullptr;
  int derLen = i2d_X509_SIG(sig, &der);
  X509_SIG_free(sig);
  ASSERT_GT(derLen, 0);
  std::string crafted(reinterpret_cast<const char*>(der), static_cast<size_t>(derLen));
  OPENSSL_free(der);

  auto plain = DecryptPkcs8(crafted, "secret");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().text, "x509: decryption password incorrect");
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_TRUE(DecryptPkcs8(block->bytes, "secret").has_value());

  auto broken = DecryptPkcs8("not DER", "secret");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text, "x509: malformed encrypted private key");
}

TEST_F(KeyPairTest, Refusals) {
  std::string headerKey = Text("ec.key");
  headerKey.insert(headerKey.find('\n') + 1, "Comment: not encrypted\n\n");
  struct Case {
    std::string cert, key, error;
  };
  const Case cases[] = {
      {Text("rsa.crt"), Text("ec.key"), "tls: private key does not match public key"},
      {Text("ec.crt"), Text("other.key"), "tls: private key does not match public key"},
      // Only the first block of the key text counts.
      {Text("params.crt"), Text("params.key"),
       "tls: failed to find \"PRIVATE KEY\" PEM block in key input (found \"EC PARAMETERS\")"},
      {Text("ec.crt"), Text("ec.crt") + Text("ec.key"),
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {Text("ec.crt"), "no pem here", "tls: failed to find any PEM data in key input"},
      {"", Text("ec.key"), "tls: failed to find any PEM data in certificate input"},
      {Text("ec.key"), Text("ec.key"), "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto pair = X509KeyPair(c.cert, c.key, "");
    ASSERT_FALSE(pair.has_value());
    EXPECT_EQ(pair.error().text, c.error);
  }
  // Headers other than DEK-Info are carried along and do no harm.
  auto pair = X509KeyPair(Text("ec.crt"), headerKey, "");
  EXPECT_TRUE(pair.has_value()) << pair.error().text;
  // Whatever follows the first key block is ignored.
  pair = X509KeyPair(Text("ec.crt"), Text("ec.key") + Text("other.key"), "");
  EXPECT_TRUE(pair.has_value()) << pair.error().text;
}

TEST(DecryptPemBlockTest, MalformedHeaders) {
  struct Case {
    const char* dek;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"AES-128-CBC", std::string(16, 'x'), "x509: malformed DEK-Info header"},
      {"AES-128-CBC,zz", std::string(16, 'x'), "x509: malformed DEK-Info header"},
      {"BF-CBC,0011223344556677", std::string(16, 'x'), "x509: unknown encryption mode"},
      {"AES-128-CBC,0011223344556677", std::string(16, 'x'), "x509: incorrect IV size"},
      {"AES-128-CBC,00112233445566770011223344556677", std::string(15, 'x'),
       "x509: encrypted PEM data is not a multiple of the block size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dek);
    PemBlock block{"RSA PRIVATE KEY", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", c.dek}}, c.bytes};
    auto plain = DecryptPemBlock(block, "pw");
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().text, c.error);
  }
}

}  // namespace
}  // namespace ferrowire::config

namespace ferrowire::config {
namespace {

// Single DES needs OpenSSL's legacy provider; without it the error says so.
// Runs in a freshly started copy of the test program, with no provider modules
// to be found.
TEST(DecryptPemBlockDeathTest, DesWithoutLegacyProvider) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PemBlock block{"RSA PRIVATE KEY",
                 {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "DES-CBC,0011223344556677"}},
                 std::string(16, 'x')};
  EXPECT_EXIT(
      {
        setenv("OPENSSL_MODULES", "/nonexistent-ferrowire-modules", 1);
        auto plain = DecryptPemBlock(block, "pw");
        fprintf(stderr, "%s\n", plain ? "decrypted" : plain.error().text.c_str());
        _exit(3);
      },
      ::testing::ExitedWithCode(3),
      "x509: DES-CBC keys need the OpenSSL legacy provider, which could not be loaded");
}

}  // namespace
}  // namespace ferrowire::config
