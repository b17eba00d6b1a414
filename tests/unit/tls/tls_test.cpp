// The small decisions of the TLS sides: what a ClientHello asks for, which
// certificate and protocol fit it, the verify flags of each client-auth mode,
// and the texts failed handshakes are reported with.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "base/ssl_ptr.h"
#include "config/keypair_fixture.h"
#include "net/loopback.h"
#include "tls/tls_layer.h"
#include "tls/tls_server.h"
#include "tls/tls_settings.h"

namespace ferrowire::tls {
namespace {

using Bytes = std::vector<unsigned char>;

// The body is a two-byte count of bytes, high byte first, followed by two-byte schemes. The parser
// takes whole schemes within both the count and the data: 00 08 04 03 08 claims eight bytes, has
// three, and gives 0x0403 alone.
TEST(TlsSigalgs, ParsesTheListAndStopsAtWhatIsThere) {
  struct Case {
    const char* what;
    Bytes body;
    std::vector<uint16_t> want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"no room for the length", {0x00}, {}},
      {"two schemes", {0x00, 0x04, 0x04, 0x03, 0x08, 0x07}, {0x0403, 0x0807}},
      {"length says none", {0x00, 0x00, 0x04, 0x03}, {}},
      {"length beyond the data", {0x00, 0x08, 0x04, 0x03, 0x08}, {0x0403}},
      {"data beyond the length", {0x00, 0x02, 0x04, 0x03, 0x08, 0x07}, {0x0403}},
      {"odd length", {0x00, 0x03, 0x04, 0x03, 0x08}, {0x0403}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseSigalgs(c.body.data(), c.body.size()), c.want) << c.what;
  }
}

// Makes a fresh key of the named type, or returns null when a step fails, which the caller asserts
// against. The && chain stops at the first failure, so no later step runs on a context that was
// not set up.
EvpPkeyPtr NewKey(const char* type) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  std::string t = type;
  // Parameters can be set only between the keygen init and the generate call. EC has no default
  // curve and needs its group named; RSA is held to 1024 bits, which generates faster than the
  // default size.
  bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
            (t != "RSA" && t != "RSA-PSS" ? true : EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) == 1) &&
            (t != "EC" ? true : EVP_PKEY_CTX_set_group_name(ctx, "P-256") == 1) &&
            EVP_PKEY_generate(ctx, &key) == 1;
  // Accepts null, so it also covers the case where no context could be made.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) EVP_PKEY_free(key);
  return EvpPkeyPtr(ok ? key : nullptr);
}

// One fitting scheme anywhere in the client's list is enough, and an empty list restricts nothing.
// RSA and RSA-PSS keys are told apart: 0x0804 belongs to a plain RSA key and 0x0809 to an RSA-PSS
// key, though both are PSS with SHA-256.
TEST(TlsKeyFitsSigalgs, EachKeyTypeTakesItsOwnSchemesOnly) {
  struct Case {
    const char* key;
    std::vector<uint16_t> sigalgs;
    bool fits;
  };
  const Case cases[] = {
      {"RSA", {}, true},  // the client named none
      {"RSA", {0x0401}, true},          // rsa_pkcs1_sha256
      {"RSA", {0x0201}, true},          // rsa_pkcs1_sha1
      {"RSA", {0x0806}, true},          // rsa_pss_rsae_sha512
      {"RSA", {0x0809, 0x0403}, false}, // rsa_pss_pss_sha256, ecdsa
      {"RSA-PSS", {0x0809}, true},
      {"RSA-PSS", {0x0804, 0x0401}, false},
      {"EC", {0x0807, 0x0403}, true},   // ecdsa_secp256r1_sha256 second
      {"EC", {0x0203}, true},           // ecdsa_sha1
      {"EC", {0x0401, 0x0804, 0x0807}, false},
      {"ED25519", {0x0807}, true},
      {"ED25519", {0x0808, 0x0403}, false},
      {"ED448", {0x0808}, true},
      {"ED448", {0x0807}, false},
      {"X25519", {0x0401}, true},       // a type the check does not know: allowed
  };
  for (const Case& c : cases) {
    EvpPkeyPtr key = NewKey(c.key);
    ASSERT_TRUE(key) << c.key;
    EXPECT_EQ(KeyFitsSigalgs(key.get(), c.sigalgs), c.fits) << c.key << " " << ::testing::PrintToString(c.sigalgs);
  }
}

// A server_name extension body with one entry per (type, name).
Bytes SniBody(const std::vector<std::pair<unsigned char, std::string>>& entries) {
  // Entries are built first because the body begins with their total length. For one entry of type
  // 0 and "example.com" the name has 11 bytes, the list 3 + 11 = 14 and the body 16. Lengths are
  // written as two bytes, so names and list must stay below 65536 bytes.
  Bytes list;
  for (const auto& [type, name] : entries) {
    list.push_back(type);
    list.push_back(static_cast<unsigned char>(name.size() >> 8));
    list.push_back(static_cast<unsigned char>(name.size()));
    for (char ch : name) list.push_back(static_cast<unsigned char>(ch));
  }
  Bytes body{static_cast<unsigned char>(list.size() >> 8), static_cast<unsigned char>(list.size())};
  for (unsigned char ch : list) body.push_back(ch);
  return body;
}

// Entries of other types are stepped over by their length, and the first one of type 0, host_name,
// is the answer. Whatever does not fit gives an empty string, not a shortened name.
TEST(TlsServerName, TakesTheHostNameEntryOfTheExtension) {
  // Both lengths keep their values while the data shrinks: the entry still claims 11 bytes of name
  // and 10 are left.
  Bytes cut = SniBody({{0, "example.com"}});
  cut.resize(cut.size() - 1);  // name one byte short
  Bytes shortList = SniBody({{0, "example.com"}});
  // Here all the bytes are present, but the list length drops from 14 to 13, so the name runs one
  // byte past the end of the list.
  shortList[1] -= 1;  // the list length ends inside the name
  struct Case {
    const char* what;
    Bytes body;
    std::string want;
  };
  const Case cases[] = {
      {"one host name", SniBody({{0, "example.com"}}), "example.com"},
      {"other type first", SniBody({{7, "ignored"}, {0, "b.example"}}), "b.example"},
      {"first host name wins", SniBody({{0, "a.example"}, {0, "b.example"}}), "a.example"},
      {"only another type", SniBody({{7, "x.example"}}), ""},
      {"name cut short", cut, ""},
      {"list length inside the name", shortList, ""},
      {"too short for an entry", {0x00, 0x02, 0x00, 0x00}, ""},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerNameOfExtension(c.body.data(), c.body.size()), c.want) << c.what;
  }
}

// In a ClientHello this extension is a one-byte count of bytes followed by two-byte versions;
// 0x0304 is TLS 1.3. Any position in the list will do.
TEST(TlsSupportedVersions, OffersTls13OnlyWithinTheList) {
  struct Case {
    const char* what;
    Bytes body;
    bool offers;
  };
  // A count larger than the data is cut down to what is there, so 04 03 04 still offers 1.3. A
  // count that splits a version hides it: with 03, the bytes 03 03 03 hold 1.2 and half of the
  // next entry.
  const Case cases[] = {
      {"only 1.3", {0x02, 0x03, 0x04}, true},
      {"1.3 second", {0x04, 0x03, 0x03, 0x03, 0x04}, true},
      {"only 1.2", {0x02, 0x03, 0x03}, false},
      {"empty", {}, false},
      {"length says none", {0x00, 0x03, 0x04}, false},
      {"length beyond the data", {0x04, 0x03, 0x04}, true},
      {"version cut by the data", {0x02, 0x03}, false},
      {"version cut by an odd length", {0x03, 0x03, 0x03, 0x03, 0x04}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OffersTls13(c.body.data(), c.body.size()), c.offers) << c.what;
  }
}

// An ALPN wire list: a length byte before each name.
Bytes Wire(const std::vector<std::string>& names) {
  Bytes out;
  for (const std::string& n : names) {
    // One byte holds the length, so names may have at most 255 bytes. "h2" becomes 02 68 32, and
    // an empty name a single zero byte.
    out.push_back(static_cast<unsigned char>(n.size()));
    for (char ch : n) out.push_back(static_cast<unsigned char>(ch));
  }
  return out;
}

// The listener's list decides the order: its first name that the client also offers wins, wherever
// the client placed it. An empty result means no common protocol.
TEST(TlsAlpn, ListenerOrderWinsAndOnlyWholeNamesMatch) {
  Bytes cut = Wire({"h2"});
  // The length byte says 5 while two bytes follow, so the entry is not whole and "h2" must not be
  // found in it.
  cut[0] = 5;  // claims more than there is
  // A whole "h2" is followed by a length of 9 with no name behind it. The damaged tail does not
  // undo the match that stands before it.
  Bytes matchThenCut = Wire({"h2"});
  matchThenCut.push_back(9);
  struct Case {
    const char* what;
    std::vector<std::string> mine;
    Bytes offered;
    std::string want;
  };
  const Case cases[] = {
      {"listener's order", {"h2", "http/1.1"}, Wire({"http/1.1", "h2"}), "h2"},
      {"second of mine", {"spdy/3", "http/1.1"}, Wire({"h2", "http/1.1"}), "http/1.1"},
      {"nothing in common", {"http/1.1"}, Wire({"h2"}), ""},
      {"client offers none", {"h2"}, {}, ""},
      {"prefix is not a match", {"h"}, Wire({"h2"}), ""},
      {"longer is not a match", {"h2c"}, Wire({"h2"}), ""},
      {"empty name never matches", {"", "h2"}, Wire({"", "h2"}), "h2"},
      {"list cut short", {"h2"}, cut, ""},
      {"match before the cut", {"h2"}, matchThenCut, "h2"},
  };
  for (const Case& c : cases) {
    std::string_view got = SelectAlpn(c.mine, c.offered);
    EXPECT_EQ(got, c.want) << c.what;
    // An empty result need not point into the list, so the pointer is checked for real matches
    // only.
    if (!got.empty()) {
      // OpenSSL is handed a pointer into the client's list.
      auto* p = reinterpret_cast<const unsigned char*>(got.data());
      // Strictly greater, because a length byte stands before every name, so a match can never
      // begin at the first byte of the list. The second half keeps the whole name within it.
      EXPECT_TRUE(p > c.offered.data() && p + got.size() <= c.offered.data() + c.offered.size()) << c.what;
    }
  }
}

TEST(TlsClientAuth, ModeTextToVerifyFlags) {
  constexpr int kNone = SSL_VERIFY_NONE;
  constexpr int kPeer = SSL_VERIFY_PEER;
  // SSL_VERIFY_FAIL_IF_NO_PEER_CERT has an effect only together with SSL_VERIFY_PEER, hence both
  // flags.
  constexpr int kMust = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  struct Case {
    std::string text;
    ClientAuth mode;
    int flags;        // without pinning
    // Pinning turns the modes that let a client go without a certificate, Request and Optional,
    // into ones that demand it, since a pin check with no certificate fails. None stays None,
    // pinned or not.
    int pinnedFlags;  // with "client-verify": "cert"
  };
  const Case cases[] = {
      {"", ClientAuth::None, kNone, kNone},
      {"request", ClientAuth::Request, kPeer, kMust},
      {"Request", ClientAuth::Request, kPeer, kMust},
      {"any", ClientAuth::Any, kMust, kMust},
      {"optional", ClientAuth::Optional, kPeer, kMust},
      {"OPTIONAL", ClientAuth::Optional, kPeer, kMust},
      {"required", ClientAuth::Required, kMust, kMust},
      {" required", ClientAuth::None, kNone, kNone},  // not trimmed
      {"require", ClientAuth::None, kNone, kNone},
      {"no", ClientAuth::None, kNone, kNone},
  };
  for (const Case& c : cases) {
    // Case does not matter, but surrounding blanks do, and a text that is no known mode, such as
    // "require", gives None.
    ClientAuth mode = ClientAuthOf(c.text);
    EXPECT_EQ(mode, c.mode) << '"' << c.text << '"';
    EXPECT_EQ(VerifyModeOf(mode, false), c.flags) << '"' << c.text << '"';
    EXPECT_EQ(VerifyModeOf(mode, true), c.pinnedFlags) << '"' << c.text << "\" pinned";
  }
}

// Handshakes between a side under test and a peer over loopback TCP, both
// non-blocking, driven from this thread.
class TlsHandshakeError : public ::testing::Test {
 protected:
  // Some cases close or reset the peer's socket. A write by OpenSSL to such a socket raises
  // SIGPIPE, which would end the whole test process if it were not ignored.
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);  // as in the program
    dir = std::make_unique<ferrowire::testing::OpensslDir>();
    ASSERT_TRUE(dir->MakeSelfSigned("server", "EC"));
  }
  static void TearDownTestSuite() { dir.reset(); }

  static X509Ptr Cert() {
    std::string pem = dir->Read("server.crt");
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }

  static SslCtxPtr ServerCtx() {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    std::string pem = dir->Read("server.key");
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    X509Ptr cert = Cert();
    // The context takes references of its own, so the local certificate and key may go when the
    // function returns. With the certificate in place first, setting the key also checks that the
    // two belong together.
    EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), cert.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), key.get()), 1);
    return ctx;
  }

  // A client context that checks the server against an empty store.
  static SslCtxPtr ClientCtx() {
    // No default trust paths are loaded, so the self-signed server certificate is unknown until a
    // case adds it to the store.
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
  }

  void SetUp() override {
    // a_ becomes the connecting end and b_ the accepted one. The listening socket is needed only
    // until the accept and is closed right after it, which does not affect the pair.
    auto [lfd, port] = ferrowire::net::testing::ListenLoopback();
    a_ = ferrowire::net::testing::ConnectLoopback(port);
    b_ = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(lfd);
    ASSERT_GE(a_, 0);
    ASSERT_GE(b_, 0);
  }
  void TearDown() override {
    if (a_ >= 0) ::close(a_);
    if (b_ >= 0) ::close(b_);
  }

  // Runs `test`'s handshake (on the connecting end when `testConnects`) to
  // its end; between its steps the peer runs `peer`'s handshake, or `raw`
  // on its descriptor. Returns the text of the failure ("" on success).
  std::string Run(SSL* test, bool testConnects, SSL* peer, const std::function<void(int&)>& raw,
                  const std::string& serverName) {
    int testFd = testConnects ? a_ : b_;
    // A reference to the member, not a copy: `raw` may close the descriptor and set it to -1, and
    // TearDown must see that, or it would close the same number again.
    int& peerFd = testConnects ? b_ : a_;
    // One thread drives both ends, so a blocking handshake step would wait for an answer that the
    // other end never gets a chance to send.
    SetNonBlocking(testFd);
    SetNonBlocking(peerFd);
    SSL_set_fd(test, testFd);
    // SSL_do_handshake has to be told which side it plays, as neither SSL_connect nor SSL_accept
    // is called here.
    if (testConnects) SSL_set_connect_state(test); else SSL_set_accept_state(test);
    if (peer != nullptr) {
      SSL_set_fd(peer, peerFd);
      if (testConnects) SSL_set_accept_state(peer); else SSL_set_connect_state(peer);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // SSL_get_error looks at the thread's error queue as well as the return value, so entries
      // left by an earlier step could make a mere wait look like a failure. A stale errno could
      // mislead in the same way after a failed system call.
      ERR_clear_error();
      errno = 0;
      int r = SSL_do_handshake(test);
      if (r == 1) return "";
      int e = SSL_get_error(test, r);
      // The text is taken at once, before the peer's step can change the error queue or errno.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return HandshakeErrorText(test, r, serverName);
      // The peer's result is ignored on purpose: it may well fail, and what counts is how the test
      // side reports it. Its errors are cleared because both sides share one queue.
      if (peer != nullptr) {
        (void)SSL_do_handshake(peer);
        ERR_clear_error();
      } else if (raw && peerFd >= 0) {
        // Called again on each round until it has closed the descriptor, which the -1 then shows.
        raw(peerFd);
      }
      // Waits at most 20 ms for the peer's answer. A timeout is no error; the loop just takes
      // another step until the deadline.
      pollfd p{testFd, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    // No case expects this text, so a stalled handshake shows up as a failed comparison and not as
    // a hanging test.
    return "handshake did not end";
  }

  static void SetNonBlocking(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }

  static std::unique_ptr<ferrowire::testing::OpensslDir> dir;
  int a_ = -1;
  int b_ = -1;
};

std::unique_ptr<ferrowire::testing::OpensslDir> TlsHandshakeError::dir;

// Reads what the test side sent; once something came, `then` ends the
// connection.
std::function<void(int&)> AfterHello(std::function<void(int&)> then) {
  return [then](int& fd) {
    char buf[4096];
    // The socket is non-blocking, so with nothing there yet recv returns -1 and the next round
    // tries again. Reading before the close matters: on Linux, closing a socket with unread data
    // sends a reset, and the plain close would then look like the reset case.
    if (::recv(fd, buf, sizeof buf, 0) > 0) then(fd);
  };
}

int VerifyRevoked(X509_STORE_CTX* ctx, void*) {
  // Takes the place of OpenSSL's whole chain check. Returning 0 fails the handshake, and the error
  // set here is the one the reported text must name.
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REVOKED);
  return 0;
}

TEST_F(TlsHandshakeError, TextsOfFailedHandshakes) {
  enum Peer { TlsPeer, CloseAfterHello, ResetAfterHello, SendHttp };
  using CtxSetup = void (*)(SSL_CTX* test, SSL_CTX* peer);
  struct Case {
    const char* what;
    bool testConnects;
    Peer peer;
    // Always takes the context under test first and the peer's second, whichever of them is the
    // client. A plain function pointer suffices because the lambdas below capture nothing.
    CtxSetup setup;
    std::string host;  // checked against the certificate when not empty
    bool verify;       // the client checks the server's certificate
    std::string want;
  };
  auto nothing = [](SSL_CTX*, SSL_CTX*) {};
  // Makes the self-signed certificate its own trust anchor, so that the check gets past trust and
  // can fail on the name. The store keeps a reference, so the temporary may go.
  auto trust = [](SSL_CTX* test, SSL_CTX*) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(test), Cert().get());
  };
  auto revoke = [](SSL_CTX* test, SSL_CTX*) { SSL_CTX_set_cert_verify_callback(test, VerifyRevoked, nullptr); };
  // The client offers nothing below TLS 1.3 and the server nothing above 1.2, so the server
  // answers with a protocol version alert, which the client reports as a remote error.
  auto versionsApart = [](SSL_CTX* test, SSL_CTX* peer) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(test), Cert().get());
    SSL_CTX_set_max_proto_version(peer, TLS1_2_VERSION);
    SSL_CTX_set_min_proto_version(test, TLS1_3_VERSION);
  };
  // The cap at TLS 1.2 is needed. In 1.3 the client's handshake is complete before the server has
  // judged its certificate, so Run would return success; in 1.2 the refusal arrives while the
  // client still waits for the server's Finished.
  auto wantsClientCert = [](SSL_CTX*, SSL_CTX* peer) {
    SSL_CTX_set_max_proto_version(peer, TLS1_2_VERSION);
    SSL_CTX_set_verify(peer, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  };
  const Case cases[] = {
      {"server not trusted", true, TlsPeer, nothing, "", true,
       "x509: certificate signed by unknown authority (self-signed certificate)"},
      {"certificate for another name", true, TlsPeer, trust, "other.example", true,
       "x509: certificate is not valid for other.example"},
      {"other verification failure", true, TlsPeer, revoke, "", true, "x509: certificate revoked"},
      {"alert from the server", true, TlsPeer, versionsApart, "", true, "remote error: tls: protocol version"},
      // The unchecked certificate does not count; the server's refusal does.
      {"verification off", true, TlsPeer, wantsClientCert, "", false, "remote error: tls: handshake failure"},
      {"server closes", true, CloseAfterHello, nothing, "", true,
       "tls: handshake: connection closed by peer (EOF)"},
      {"server resets", true, ResetAfterHello, nothing, "", true, "tls: handshake: connection reset by peer"},
      {"client speaks HTTP", false, SendHttp, nothing, "", false, "tls: http request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case needs a fresh connection, as the one before leaves its sockets used or closed.
    // The first round replaces the pair that gtest's own SetUp made.
    TearDown();
    SetUp();
    SslCtxPtr testCtx = c.testConnects ? ClientCtx() : ServerCtx();
    SslCtxPtr peerCtx = c.testConnects ? ServerCtx() : ClientCtx();
    c.setup(testCtx.get(), peerCtx.get());
    // Made as the program makes its connections' SSL objects.
    SslPtr test = NewSsl(testCtx.get(), c.testConnects ? a_ : b_);
    // Overrides, for this connection alone, the peer check that ClientCtx switched on.
    if (!c.verify) SSL_set_verify(test.get(), SSL_VERIFY_NONE, nullptr);
    // Makes OpenSSL's verification compare the certificate's name too, so a trusted certificate
    // can still fail.
    if (!c.host.empty()) SSL_set1_host(test.get(), c.host.c_str());
    SslPtr peer;
    std::function<void(int&)> raw;
    switch (c.peer) {
      case TlsPeer:
        peer.reset(SSL_new(peerCtx.get()));
        break;
      case CloseAfterHello:
        raw = AfterHello([](int& fd) {
          ::close(fd);
          fd = -1;
        });
        break;
      case ResetAfterHello:
        raw = AfterHello([](int& fd) {
          // Lingering on with a time of zero makes close send a reset in place of an orderly end,
          // so the test side sees a connection reset and not an EOF.
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          ::close(fd);
          fd = -1;
        });
        break;
      case SendHttp: {
        // Sent before the handshake begins, so the first bytes the server reads are "GET " where a
        // TLS record should start. This case sets neither `peer` nor `raw`; Run just steps the
        // server. The size minus 1 leaves out the terminating zero.
        static const char kGet[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(a_, kGet, sizeof kGet - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof kGet - 1));
        break;
      }
    }
    // The name the error text may quote, as in "not valid for other.example". The fallback
    // "server" appears in none of the expected texts.
    std::string name = c.host.empty() ? "server" : c.host;
    EXPECT_EQ(Run(test.get(), c.testConnects, peer.get(), raw, name), c.want);
  }
}

}  // namespace
}  // namespace ferrowire::tls
