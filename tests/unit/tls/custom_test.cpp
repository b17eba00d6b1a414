/*
 * Feeds texts of semicolon-separated custom TLS settings to applyCustom and checks both halves of
 * its result: the fields written into a TlsSettings and the optional error returned. Further tests
 * walk cipherSuiteTable, first for names and ids that are unique and can be looked up, then
 * against libssl, so that a name meant for OpenSSL denotes the same suite as the numeric id. The
 * tests share no state, and none of them opens a connection.
 */
#include "tls/custom.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <set>

namespace ferrowire::tls {
namespace {

TEST(CustomTest, AppliesSettings) {
  struct Case {
    const char* text;
    // Members left out of a row's initializer keep their defaults, so each row also asserts that
    // no other field was touched.
    TlsSettings want;
  };
  // An item without a colon, such as "foo" or a blank, is skipped without an error. A repeated key
  // replaces the earlier value, so the second cipherSuites leaves 0xCCA9 alone, while repeats
  // inside one list are kept: "P256, p256" gives 23, 23.
  const Case cases[] = {
      {"", {}},
      {";;; foo ;  ;", {}},
      {"MinVersion: TLS1.2", {.minVersion = 0x0303}},
      {"minversion:tls1.2", {.minVersion = 0x0303}},
      {"maxVersion: ssl3.0; minVersion: tls1.0", {.minVersion = 0x0301, .maxVersion = 0x0300}},
      {"minVersion: tls1.0; minVersion: tls1.3", {.minVersion = 0x0304}},
      {"cipherSuites: ECDHE_RSA-AES_128_GCM_SHA256, rsa-aes_128_cbc_sha", {.cipherSuites = {0xC02F, 0x002F}}},
      {"cipherSuites: rsa-aes_128_cbc_sha, rsa-aes_128_cbc_sha; cipherSuites: ecdhe_ecdsa-chacha20_poly1305_sha256",
       {.cipherSuites = {0xCCA9}}},
      {"curvePreferences: X25519, P256, p256", {.curvePreferences = {29, 23, 23}}},
      {"nextProtos: h2, proto-b", {.nextProtos = {"h2", "proto-b"}, .nextProtosSet = true}},
      {"nextProtos:", {.nextProtos = {""}, .nextProtosSet = true}},
      {"nextProtos: a:b", {.nextProtos = {"a:b"}, .nextProtosSet = true}},
      {"sessionTicketsDisabled: true; DYNAMICRECORDSIZINGDISABLED : true",
       {.sessionTicketsDisabled = true, .dynamicRecordSizingDisabled = true}},
      {"\u00a0minVersion\u3000: tls1.1 ", {.minVersion = 0x0302}},  // Unicode blanks are trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TlsSettings got;
    EXPECT_EQ(applyCustom(c.text, got), std::nullopt);
    EXPECT_EQ(got.minVersion, c.want.minVersion);
    EXPECT_EQ(got.maxVersion, c.want.maxVersion);
    EXPECT_EQ(got.cipherSuites, c.want.cipherSuites);
    EXPECT_EQ(got.curvePreferences, c.want.curvePreferences);
    EXPECT_EQ(got.nextProtos, c.want.nextProtos);
    // The flag goes up with every nextProtos item, even one with no value, which yields a list of
    // one empty name and not an empty list.
    EXPECT_EQ(got.nextProtosSet, c.want.nextProtosSet);
    EXPECT_EQ(got.sessionTicketsDisabled, c.want.sessionTicketsDisabled);
    EXPECT_EQ(got.dynamicRecordSizingDisabled, c.want.dynamicRecordSizingDisabled);
  }
}

// The messages are compared whole, so the spelling of keys and values in them is part of the
// contract. Unknown keys come back trimmed and lower-cased.
TEST(CustomTest, InvalidSettingsNameTheFaultExactly) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A bad list entry is reported alone, trimmed: "X25519, P224 " ends in P224. Suites are echoed
  // in lower case, curves as they were typed. A trailing or doubled comma makes an empty entry,
  // which is an error and leaves nothing after "cipherSuites: ".
  const Case cases[] = {
      {"foo: 1", "Unknown custom setting: \"foo\""},
      {"FOO: 1", "Unknown custom setting: \"foo\""},
      {": tls1.2", "Unknown custom setting: \"\""},
      {"min version: tls1.2", "Unknown custom setting: \"min version\""},
      // Lower-casing covers all of Unicode: full-width, Armenian, Deseret.
      {"\uFF26\uFF2F\uFF2F: 1", "Unknown custom setting: \"\uFF46\uFF4F\uFF4F\""},
      {"\u0531\u0532: 1", "Unknown custom setting: \"\u0561\u0562\""},
      {"\U00010400x: 1", "Unknown custom setting: \"\U00010428x\""},
      {"\u017FessionTicketsDisabled: true", "Unknown custom setting: \"\u017Fessionticketsdisabled\""},
      {"minVersion: tls 1.2", "Invalid custom setting: \"minVersion: tls 1.2\""},
      {"minVersion: TLS1.4", "Invalid custom setting: \"minVersion: TLS1.4\""},
      {"maxVersion:", "Invalid custom setting: \"maxVersion: \""},
      {"cipherSuites: rsa-aes_128_cbc_sha,", "Invalid custom setting: \"cipherSuites: \""},
      {"cipherSuites: rsa-aes_128_cbc_sha,, rsa-aes_256_cbc_sha", "Invalid custom setting: \"cipherSuites: \""},
      {"cipherSuites: RSA-AES_128_CBC_SHA, TLS_AES_128_GCM_SHA256 ",
       "Invalid custom setting: \"cipherSuites: tls_aes_128_gcm_sha256\""},
      {"curvePreferences: p224", "Invalid custom setting: \"CurvePreferences: p224\""},
      {"curvePreferences: X25519, P224 ", "Invalid custom setting: \"CurvePreferences: P224\""},
      {"curvePreferences:", "Invalid custom setting: \"CurvePreferences: \""},
      {"sessionTicketsDisabled: True", "Invalid custom setting: \"SessionTicketsDisabled: True\""},
      {"sessionTicketsDisabled: 1", "Invalid custom setting: \"SessionTicketsDisabled: 1\""},
      {"dynamicRecordSizingDisabled: yes", "Invalid custom setting: \"DynamicRecordSizingDisabled: yes\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TlsSettings got;
    Status err = applyCustom(c.text, got);
    // Must be fatal, since the next line dereferences the optional.
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->text, c.error);
  }
}

// Items are applied from left to right and the first fault ends the work without undoing anything:
// minVersion is already 0x0302, while maxVersion, which follows the bogus item, is still 0. After
// an error the caller therefore holds partly filled settings.
TEST(CustomTest, ItemsBeforeAnErrorStayApplied) {
  TlsSettings got;
  got.curvePreferences = {24};
  Status err = applyCustom("minVersion: tls1.1; bogus: 1; maxVersion: tls1.3", got);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->text, "Unknown custom setting: \"bogus\"");
  EXPECT_EQ(got.minVersion, 0x0302);
  EXPECT_EQ(got.maxVersion, 0);
  EXPECT_EQ(got.curvePreferences, std::vector<uint16_t>{24});  // untouched
}

TEST(CustomTest, CipherSuiteTable) {
  std::set<std::string_view> names;
  std::set<uint16_t> ids;
  for (const auto& s : cipherSuiteTable) {
    names.insert(s.name);
    ids.insert(s.id);
    EXPECT_EQ(CipherSuiteId(s.name), s.id);
  }
  // A set drops duplicates, so the sizes agree only when no name and no id occurs twice in the
  // table.
  EXPECT_EQ(names.size(), cipherSuiteTable.size());
  EXPECT_EQ(ids.size(), cipherSuiteTable.size());
  EXPECT_EQ(CipherSuiteId("RSA-AES_128_CBC_SHA"), std::nullopt);  // callers lower-case first
}

// The OpenSSL names must denote the same suites: ask libssl for the suite of
// each id and compare. RC4 is absent from OpenSSL 3, and 3DES from some
// builds (Debian's); everything else must exist.
TEST(CustomTest, OpenSslNamesMatchTheIds) {
  // The SSL object exists only because SSL_CIPHER_find needs one; no handshake takes place.
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  ASSERT_NE(ctx, nullptr);
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  for (const auto& s : cipherSuiteTable) {
    SCOPED_TRACE(s.name);
    const char* name = OpenSslCipherName(s.id);
    ASSERT_NE(name, nullptr);
    // The lookup wants the id as it stands on the wire, high byte first: 0xC02F becomes C0 2F.
    const unsigned char bytes[2] = {static_cast<unsigned char>(s.id >> 8), static_cast<unsigned char>(s.id)};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, bytes);
    // The search is case-sensitive and relies on the table's names being in lower case.
    bool weak = s.name.find("rc4") != std::string_view::npos || s.name.find("3des") != std::string_view::npos;
    if (cipher == nullptr) {
      EXPECT_TRUE(weak);
      continue;
    }
    EXPECT_STREQ(SSL_CIPHER_get_name(cipher), name);
  }
  // 0x1301 is a TLS 1.3 suite; the cipherSuites setting refuses it by name as well.
  EXPECT_EQ(OpenSslCipherName(0x1301), nullptr);
  SSL_free(ssl);
  SSL_CTX_free(ctx);

  for (uint16_t id : {23, 24, 25, 29}) {
    SCOPED_TRACE(id);
    const char* group = OpenSslGroupName(id);
    ASSERT_NE(group, nullptr);
    SSL_CTX* c = SSL_CTX_new(TLS_method());
    // A return of 1 means that libssl knows the group name, so the name can be put into a groups
    // list.
    EXPECT_EQ(SSL_CTX_set1_groups_list(c, group), 1);
    SSL_CTX_free(c);
  }
  // 21 is secp224r1, the curve that curvePreferences refuses as p224.
  EXPECT_EQ(OpenSslGroupName(21), nullptr);
}

}  // namespace
}  // namespace ferrowire::tls
