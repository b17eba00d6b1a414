/*
 * Checks certificate pinning with real certificates, which the openssl command makes once for the
 * whole suite. Static helpers turn the files into X509 objects, verified chains and pin lists, and
 * the tests pass these to CheckPinned, which returns std::nullopt for a match and an error
 * otherwise. What can match is the peer's own certificate or an intermediate of a verified chain,
 * but not a self-signed root above it. The last test goes through the two wrappers that choose a
 * side's list from a tunnel.
 */
#include "tls/pinning.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <memory>

#include "base/ssl_ptr.h"
#include "config/keypair_fixture.h"
#include "config/pem.h"

namespace ferrowire::tls {
namespace {

using config::CertItem;
using config::List;
using ferrowire::testing::OpensslDir;

// Releases a reference on each certificate along with the stack, which is what
// X509_STORE_CTX_get1_chain hands out. Freeing just the stack would leak the certificates.
struct ChainDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using ChainPtr = std::unique_ptr<STACK_OF(X509), ChainDeleter>;

class PinningTest : public ::testing::Test {
 protected:
  // ca -> int -> leaf, and a self-signed stranger.
  static void SetUpTestSuite() {
    // Shared by all tests of the suite and only read once this function has finished.
    dir = std::make_unique<OpensslDir>();
    const OpensslDir& d = *dir;
    const std::string ec = "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
    // Makes int.crt a CA certificate. Without CA:TRUE, OpenSSL would not accept it as the issuer
    // of the leaf and no chain would verify.
    d.Write("ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    // The order of the commands matters, as each one reads files that earlier ones wrote: the CA
    // must exist before it signs int.csr, and int.crt before it signs leaf.csr.
    ASSERT_TRUE(d.Run(ec + "ca.key"));
    ASSERT_TRUE(d.Run("req -x509 -new -key ca.key -subj /CN=ca -days 2 -out ca.crt"));
    ASSERT_TRUE(d.Run(ec + "int.key"));
    ASSERT_TRUE(d.Run("req -new -key int.key -subj /CN=int -out int.csr"));
    ASSERT_TRUE(d.Run("x509 -req -in int.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
                      "-extfile ca.ext -out int.crt"));
    ASSERT_TRUE(d.Run(ec + "leaf.key"));
    ASSERT_TRUE(d.Run("req -new -key leaf.key -subj /CN=leaf -out leaf.csr"));
    ASSERT_TRUE(d.Run("x509 -req -in leaf.csr -CA int.crt -CAkey int.key -CAcreateserial -days 2 -out leaf.crt"));
    ASSERT_TRUE(d.MakeSelfSigned("stranger", "EC"));
  }
  static void TearDownTestSuite() { dir.reset(); }

  static std::string Pem(const std::string& name) { return dir->Read(name); }

  static X509Ptr Cert(const std::string& name) {
    // The BIO reads straight from this string without copying it, so the string has to outlive the
    // parse.
    std::string pem = Pem(name);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }

  // What the TLS layer's verification builds: leaf, int, ca; or, with the
  // intermediate itself trusted and partial chains allowed, leaf, int.
  static ChainPtr VerifiedChain(bool anchorIsIntermediate = false) {
    X509Ptr leaf = Cert("leaf.crt");
    X509Ptr inter = Cert("int.crt");
    X509Ptr ca = Cert("ca.crt");
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so the smart pointers above stay owners of theirs.
    X509_STORE_add_cert(store, anchorIsIntermediate ? inter.get() : ca.get());
    // Without this flag OpenSSL insists on ending at a self-signed certificate, and a store
    // holding just int.crt would fail to verify the leaf.
    if (anchorIsIntermediate) X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    // Pushing takes no reference. That is why the stack is released below with sk_X509_free, which
    // leaves the certificate to its smart pointer; sk_X509_pop_free would free it twice.
    sk_X509_push(untrusted, inter.get());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
    ChainPtr chain;
    // The chain comes with references of its own and so survives the context and store freed
    // below. When verification fails the result stays null, which the tests that need a chain
    // assert against first.
    if (X509_verify_cert(ctx) == 1) chain.reset(X509_STORE_CTX_get1_chain(ctx));
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    return chain;
  }

  // Each text becomes one pin and may hold no PEM block, one or several. An empty call gives an
  // empty list, which is distinct from the unset list, std::nullopt.
  static List<CertItem> Pins(std::initializer_list<std::string> texts) {
    std::vector<CertItem> items;
    for (const auto& t : texts) items.push_back({"pin.pem", t});
    return items;
  }

  static std::unique_ptr<OpensslDir> dir;
};

std::unique_ptr<OpensslDir> PinningTest::dir;

TEST_F(PinningTest, AcceptsPinnedLeafOrVerifiedChainMember) {
  X509Ptr leaf = Cert("leaf.crt");
  ChainPtr chain = VerifiedChain();
  ASSERT_TRUE(chain);
  ASSERT_EQ(sk_X509_num(chain.get()), 3);

  // The last argument is the error text for a refusal; it plays no part when a pin matches.
  EXPECT_EQ(CheckPinned(leaf.get(), nullptr, Pins({Pem("leaf.crt")}), "no"), std::nullopt);
  EXPECT_EQ(CheckPinned(leaf.get(), chain.get(), Pins({Pem("int.crt")}), "no"), std::nullopt);
  // A trust anchor that did not sign itself is an intermediate as well.
  ChainPtr partial = VerifiedChain(true);
  ASSERT_TRUE(partial);
  ASSERT_EQ(sk_X509_num(partial.get()), 2);
  // The stranger comes first to show that a pin which does not match does not end the search.
  EXPECT_EQ(CheckPinned(leaf.get(), partial.get(), Pins({Pem("stranger.crt"), Pem("int.crt")}), "no"),
            std::nullopt);
  // A self-signed certificate pins itself when it is the peer's own.
  X509Ptr ca = Cert("ca.crt");
  EXPECT_EQ(CheckPinned(ca.get(), nullptr, Pins({Pem("ca.crt")}), "no"), std::nullopt);
}

TEST_F(PinningTest, RefusesWhatThePeerMerelySentOrNothing) {
  X509Ptr leaf = Cert("leaf.crt");
  X509Ptr stranger = Cert("stranger.crt");
  ChainPtr chain = VerifiedChain();
  struct Case {
    const char* name;
    X509* leaf;
    STACK_OF(X509) * chain;
    List<CertItem> pins;
  };
  const Case cases[] = {
      // Without a verified chain, a pinned intermediate proves nothing: the
      // peer may have sent it beside a certificate of its own making.
      {"intermediate without verification", leaf.get(), nullptr, Pins({Pem("int.crt")})},
      // The root every leaf of the CA leads to pins none of them.
      {"self-signed root atop the verified chain", leaf.get(), chain.get(),
       Pins({Pem("stranger.crt"), Pem("ca.crt")})},
      {"stranger", stranger.get(), nullptr, Pins({Pem("int.crt"), Pem("leaf.crt"), Pem("ca.crt")})},
      {"no certificate presented", nullptr, nullptr, Pins({Pem("leaf.crt")})},
      {"empty list", leaf.get(), chain.get(), Pins({})},
      {"unset list", leaf.get(), chain.get(), std::nullopt},
      {"text without blocks", leaf.get(), chain.get(), Pins({"", "just text"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every kind of refusal gives the same text, the one passed in by the caller.
    Status err = CheckPinned(c.leaf, c.chain, c.pins, kClientPinError);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text, "Failed to verify client certificate");
  }
}

TEST_F(PinningTest, BundlesLabelsAndExactBytes) {
  // Comments, blank lines and trailing words surround the blocks, and one block has a body that
  // cannot be decoded. The leaf stands after that block, so its match shows that reading goes on
  // past a broken one.
  std::string bundle = "# pinned certificates\n" + Pem("ca.crt") + "\nsecond one:\n" + Pem("int.crt") +
                       "-----BEGIN CERTIFICATE-----\nbroken!\n-----END CERTIFICATE-----\n" + Pem("leaf.crt") +
                       "trailing words";
  for (const char* name : {"ca.crt", "int.crt", "leaf.crt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CheckPinned(Cert(name).get(), nullptr, Pins({Pem("stranger.crt"), bundle}), "no"), std::nullopt);
  }

  std::string relabelled = Pem("leaf.crt");
  // Relabels both the BEGIN and the END line, 13 characters at a time. The loop ends because the
  // replacement does not contain the searched text. The pin must still match, so the label does
  // not count.
  for (size_t at; (at = relabelled.find(" CERTIFICATE-")) != std::string::npos;) {
    relabelled.replace(at, 13, " X509 TRUSTED-");
  }
  ASSERT_NE(relabelled.find("BEGIN X509 TRUSTED-----"), std::string::npos);
  X509Ptr leaf = Cert("leaf.crt");
  EXPECT_EQ(CheckPinned(leaf.get(), nullptr, Pins({relabelled}), "no"), std::nullopt);

  auto block = config::DecodePem(Pem("leaf.crt"));
  ASSERT_TRUE(block.has_value());
  // Changes a single bit of the last byte, so the pin differs from the leaf as little as it can
  // and must be refused.
  block->bytes.back() = static_cast<char>(block->bytes.back() ^ 1);
  EXPECT_TRUE(CheckPinned(leaf.get(), nullptr, Pins({config::EncodePem(*block)}), "no").has_value());
  // Drops the altered byte, which leaves an exact prefix of the leaf, one byte short. A comparison
  // over the shorter length would wrongly match it.
  block->bytes.pop_back();
  EXPECT_TRUE(CheckPinned(leaf.get(), nullptr, Pins({config::EncodePem(*block)}), "no").has_value());
}

TEST_F(PinningTest, EachSideReadsItsOwnList) {
  config::Tunnel tunnel;
  // The same leaf must pass as a client and fail as a server. If the wrappers read each other's
  // lists, both expectations would turn around.
  tunnel.Listen.CADatas = Pins({Pem("leaf.crt")});
  tunnel.Connect.CADatas = Pins({Pem("stranger.crt")});
  X509Ptr leaf = Cert("leaf.crt");
  EXPECT_EQ(CheckClientPinned(leaf.get(), nullptr, tunnel), std::nullopt);
  Status err = CheckServerPinned(leaf.get(), nullptr, tunnel);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "Failed to verify server certificate");
}

}  // namespace
}  // namespace ferrowire::tls
