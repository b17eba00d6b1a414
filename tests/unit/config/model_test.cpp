/*
 * Pins down the JSON form of the config records in both directions. DecodeJson lays a text over an
 * existing record and returns an empty Status on success; EncodeJson writes the record with the
 * given indent, 0 meaning one compact line. Many tests write a record, read it back and compare,
 * because the hand-off to the background copy depends on nothing being lost. Config carries the
 * PEM texts and the working directory, while _Config, the form of a user's file, leaves them out.
 * Each test builds its own records, so their order does not matter.
 */
#include "config/model.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ferrowire::config {
namespace {

// A list never set prints as null, and the unset working directory gives no key at all.
TEST(Model, StringOfEmptyConfig) {
  EXPECT_EQ(Config{}.String(), "{\n    \"user\": \"\",\n    \"group\": \"\",\n    \"tunnels\": null\n}");
}

TEST(Model, TunnelNameShowsBothAddressesAndPorts) {
  Tunnel t;
  EXPECT_EQ(t.Name(), "<:0 -> :0>");
  t.Listen.Addr = "0.0.0.0";
  t.Listen.Port = 8443;
  t.Connect.Addr = "127.0.0.1";
  t.Connect.Port = 80;
  EXPECT_EQ(t.Name(), "<0.0.0.0:8443 -> 127.0.0.1:80>");
}

TEST(Model, DecodeCaseFoldingAndOrder) {
  Config c;
  // Unknown keys are skipped together with whatever they hold, here an array with an object
  // inside. In the listener "Port" and "PORT" both match, so 1 is stored first and then replaced
  // by 2.
  ASSERT_FALSE(DecodeJson(R"({"USER": "a", "user": "b", "Group": "g", "unknown": [1, {"x": 2}],
      "tunnels": [{"listen": {"Port": 1, "PORT": 2}, "connect": {"TLS": true, "Timeout": -3}}]})", c));
  EXPECT_EQ(c.User, "b");  // input order: the last key that matches wins
  EXPECT_EQ(c.Group, "g");
  ASSERT_TRUE(c.Tunnels);
  ASSERT_EQ(c.Tunnels->size(), 1u);
  EXPECT_EQ((*c.Tunnels)[0].Listen.Port, 2);
  EXPECT_TRUE((*c.Tunnels)[0].Connect.ConnectTLS);
  // A negative connect timeout is accepted, unlike a negative handshake-timeout, which
  // DecodeErrorsNameTheField expects to be refused.
  EXPECT_EQ((*c.Tunnels)[0].Connect.Timeout, -3);
}

TEST(Model, DecodeKeepsFieldsNotInTheText) {
  Config c;
  c.User = "kept";
  // null counts as "not given": it neither clears the field nor raises a type error.
  ASSERT_FALSE(DecodeJson(R"({"group": "g", "user": null})", c));
  EXPECT_EQ(c.User, "kept");
  EXPECT_EQ(c.Group, "g");
  ASSERT_FALSE(DecodeJson(R"({"tunnels": []})", c));
  // An empty array still sets the list, which keeps [] distinct from null when the record is
  // written again.
  ASSERT_TRUE(c.Tunnels);
  EXPECT_TRUE(c.Tunnels->empty());
}

TEST(Model, DecodeErrorsNameTheField) {
  struct Case {
    const char* json;
    const char* want;
  };
  // The path in a message gives list positions from 0 and the key as the table spells it, so
  // "Handshake-Timeout" in the second tunnel is reported as tunnels[1].listen.handshake-timeout.
  // Numbers in quotes are not converted. 9223372036854775808 is 2^63, one more than an int64_t can
  // hold, and must be refused rather than wrap round.
  const Case cases[] = {
      {R"({"tunnels": [{"listen": {"port": "443"}}]})",
       "json: cannot unmarshal string into field \"tunnels[0].listen.port\" of type integer"},
      {R"({"tunnels": [{"listen": {"port": 443.5}}]})",
       "json: cannot unmarshal number 443.5 into field \"tunnels[0].listen.port\" of type integer"},
      {R"({"tunnels": [{"connect": {"timeout": 9223372036854775808}}]})",
       "json: cannot unmarshal number 9223372036854775808 into field \"tunnels[0].connect.timeout\" of type integer"},
      {R"({"tunnels": [{"connect": {"tls": "yes"}}]})",
       "json: cannot unmarshal string into field \"tunnels[0].connect.tls\" of type bool"},
      {R"({"tunnels": [{"listen": {"handshake-timeout": -1}}]})",
       "json: invalid value -1 for field \"tunnels[0].listen.handshake-timeout\": seconds must be 0 or more"},
      {R"({"tunnels": [{}, {"listen": {"Handshake-Timeout": "30"}}]})",
       "json: cannot unmarshal string into field \"tunnels[1].listen.handshake-timeout\" of type integer"},
      {R"({"tunnels": [{"listen": {"handshake-timeout": 2.5}}]})",
       "json: cannot unmarshal number 2.5 into field \"tunnels[0].listen.handshake-timeout\" of type integer"},
      {R"({"user": 1})", "json: cannot unmarshal number 1 into field \"user\" of type string"},
      {R"({"tunnels": {}})", "json: cannot unmarshal object into field \"tunnels\" of type array"},
      {R"([])", "json: cannot unmarshal array into field \"(top level)\" of type object"},
  };
  for (const auto& c : cases) {
    Config cfg;
    Status err = DecodeJson(c.json, cfg);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err->text, c.want);
  }
  Config cfg;
  Status err = DecodeJson("{\"user\": ", cfg);
  ASSERT_TRUE(err);
  // Only the prefix is checked, as the rest of the message is the JSON parser's wording.
  EXPECT_TRUE(err->text.starts_with("json: ")) << err->text;
}

// A list may hold kMaxListItems items, not one more: the bound on what a
// few bytes of text per tunnel could cost.
TEST(Model, ListsAreBounded) {
  // Builds the cheapest list of n tunnels: n = 3 gives {"tunnels": [{},{},{}]}, about three bytes
  // for each record.
  auto tunnels = [](size_t n) {
    std::string json = "{\"tunnels\": [";
    for (size_t i = 0; i < n; ++i) json += i == 0 ? "{}" : ",{}";
    return json + "]}";
  };
  Config cfg;
  EXPECT_FALSE(DecodeJson(tunnels(kMaxListItems), cfg));
  ASSERT_TRUE(cfg.Tunnels);
  EXPECT_EQ(cfg.Tunnels->size(), kMaxListItems);
  // One past the limit, 65537 items, is an error; the list is not silently cut to 65536.
  Status err = DecodeJson(tunnels(kMaxListItems + 1), cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "json: more than 65536 items in field \"tunnels\"");
}

TEST(Model, EncodeNullVersusEmptyAndEscapes) {
  Config c;
  c.User = "a<b>&c\"\\\n";
  c.Tunnels.emplace();
  Tunnel t;
  t.Listen.CACerts.emplace();
  c.Tunnels->push_back(t);
  std::string json = EncodeJson(c, 1);
  // The first 47 characters hold the whole escaped user value and the start of the next key.
  EXPECT_EQ(json.substr(0, 47), "{\n \"user\": \"a\\u003cb\\u003e\\u0026c\\\"\\\\\\n\",\n \"gro");
  EXPECT_NE(json.find("\n   \"listen\": {\n    \"address\": \"\",\n    \"port\": 0,\n    \"certs\": null,"),
            std::string::npos);
  // The list set with emplace() is written as [], the one left alone as null.
  EXPECT_NE(json.find("\"ca\": [],\n    \"ca_pem\": null,\n    \"custom\": \"\"\n   },"), std::string::npos);
  // Reading the text back gives the same record.
  Config back;
  ASSERT_FALSE(DecodeJson(json, back));
  // Comparing the compact texts stands in for comparing records, and also catches a null that came
  // back as [].
  EXPECT_EQ(EncodeJson(back, 0), EncodeJson(c, 0));
}

TEST(Model, WorkDirTravelsOnlyWhenSet) {
  Config c;
  // Unset: the text is what it always was.
  EXPECT_EQ(EncodeJson(c, 1), "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": null\n}");
  c.WorkDir = "/srv/tunnels";
  std::string json = EncodeJson(c, 1);
  EXPECT_EQ(json, "{\n \"user\": \"\",\n \"group\": \"\",\n \"tunnels\": null,\n \"work_dir\": \"/srv/tunnels\"\n}");
  Config back;
  ASSERT_FALSE(DecodeJson(json, back));
  EXPECT_EQ(back.WorkDir, "/srv/tunnels");
  auto err = DecodeJson(R"({"work_dir": 1})", back);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->text.find("work_dir"), std::string::npos) << err->text;
  // The file form knows no such key.
  _Config file;
  // Reading a text with this key into the file form is no error: the key is skipped like any
  // unknown one.
  ASSERT_FALSE(DecodeJson(json, file));
  EXPECT_EQ(EncodeJson(file, 1).find("work_dir"), std::string::npos);
}

TEST(Model, HandshakeTimeoutIsWrittenOnlyWhenSet) {
  const char* without = R"({"tunnels": [{"listen": {"custom": "c"}}]})";
  // Leaving the key out and giving it as null must have the same effect: the timeout stays unset
  // and is not written.
  for (const char* json : {without, R"({"tunnels": [{"listen": {"custom": "c", "handshake-timeout": null}}]})"}) {
    Config c;
    ASSERT_FALSE(DecodeJson(json, c));
    EXPECT_FALSE((*c.Tunnels)[0].Listen.HandshakeTimeout);
    EXPECT_EQ(EncodeJson(c, 0).find("handshake"), std::string::npos);
  }
  // Set, 0 included: written after the record's other keys, in both forms.
  for (const char* key : {"handshake-timeout", "HANDSHAKE-timeout"}) {
    // "custom" follows the timeout in this input but precedes it in the output, because the order
    // of writing comes from the key table and not from the text read.
    std::string json = std::string(R"({"tunnels": [{"listen": {")") + key + R"(": 0, "custom": "c"}}]})";
    Config c;
    ASSERT_FALSE(DecodeJson(json, c));
    // The field is an optional, and an empty one does not equal 0, so this also proves that 0 was
    // stored as a value.
    EXPECT_EQ((*c.Tunnels)[0].Listen.HandshakeTimeout, 0);
    // The closing brace in the pattern shows that the timeout is the record's last key, so setting
    // it moves no other key.
    EXPECT_NE(EncodeJson(c, 0).find(R"("ca_pem":null,"custom":"c","handshake-timeout":0},"connect")"),
              std::string::npos)
        << EncodeJson(c, 0);
    _Config f;
    ASSERT_FALSE(DecodeJson(json, f));
    // Here "ca" is followed directly by "custom", since the file form has no "ca_pem" between
    // them.
    EXPECT_NE(EncodeJson(f, 0).find(R"("ca":null,"custom":"c","handshake-timeout":0},"connect")"),
              std::string::npos);
  }
  // It travels: the written text reads back to the same record.
  Config c, back;
  ASSERT_FALSE(DecodeJson(R"({"tunnels": [{"listen": {"handshake-timeout": 7}}]})", c));
  ASSERT_FALSE(DecodeJson(EncodeJson(c, 1), back));
  EXPECT_EQ((*back.Tunnels)[0].Listen.HandshakeTimeout, 7);
}

TEST(Model, FileFormHasNoPemKeys) {
  _Config c;
  // The PEM keys in the input are ignored, not refused.
  ASSERT_FALSE(DecodeJson(R"({"tunnels": [{"listen": {"certs": [{"cert": "a", "cert_pem": "x"}], "ca_pem": []}}]})", c));
  std::string json = EncodeJson(c, 4);
  EXPECT_EQ(json.find("pem"), std::string::npos);
  // Unlike the PEM texts, "key" and "passphrase" are written even when empty.
  EXPECT_NE(json.find("\"certs\": [\n                    {\n                        \"cert\": \"a\",\n"
                      "                        \"key\": \"\",\n                        \"passphrase\": \"\"\n"
                      "                    }\n                ],"),
            std::string::npos);
}

// Keys match without regard to letter case by Unicode simple case folding.
TEST(Model, DecodeKeysFoldUnicodeCase) {
  struct Case {
    const char* key;
    bool fills;  // fills "server-name" / "key"
  };
  // Simple case folding maps the long s, U+017F, to "s", so that key matches. The full-width s
  // folds only together with its own capital, and similar shape does not count.
  const Case serverName[] = {
      {"server-name", true},
      {"SERVER-NAME", true},
      {"\u017Ferver-name", true},        // long s
      {"\u017FERVER-NAME", true},
      {"\uFF53erver-name", false},       // full-width s is another letter
      {"server\u2010name", false},       // another hyphen
      {"server-nam", false},
  };
  for (const auto& k : serverName) {
    Config c;
    std::string json = std::string(R"({"tunnels": [{"connect": {")") + k.key + R"(": "x"}}]})";
    ASSERT_EQ(DecodeJson(json, c), std::nullopt) << k.key;
    // A key that does not match is merely unknown and decoding still succeeds, so the empty field
    // is the only sign of it.
    EXPECT_EQ((*c.Tunnels)[0].Connect.ServerName, k.fills ? "x" : "") << k.key;
  }
  const Case key[] = {
      {"\u212Aey", true},    // Kelvin sign
      {"\u212AEY", true},
      {"KEY", true},
      {"\u0138ey", false},   // kra is not k
  };
  for (const auto& k : key) {
    Config c;
    std::string json = std::string(R"({"tunnels": [{"listen": {"certs": [{")") + k.key + R"(": "k.pem"}]}}]})";
    ASSERT_EQ(DecodeJson(json, c), std::nullopt) << k.key;
    EXPECT_EQ((*c.Tunnels)[0].Listen.Certs->at(0).KeyFile, k.fills ? "k.pem" : "") << k.key;
  }
  // A wrong type under a folded key names the field by its own key.
  Config c;
  EXPECT_EQ(DecodeJson(R"({"tunnels": [{"connect": {"\u017Ferver-name": 1}}]})", c)->text,
            "json: cannot unmarshal number 1 into field \"tunnels[0].connect.server-name\" of type string");
}

// Every byte string survives the hand-off file: written by EncodeJson,
// read back as the background copy reads it.
TEST(Model, HandOffKeepsEveryByte) {
  // The explicit lengths keep the texts with a NUL whole; built from a plain literal, "a\0b" would
  // end after "a".
  const std::string cases[] = {
      std::string("caf\xe9"),                            // Latin-1
      std::string("\x80\xff", 2),                         // bytes at both ends of the range
      std::string("a\0b", 3),                             // NUL
      std::string("\0\xe9\0", 3),                         // NUL next to a raw byte
      std::string("\xed\xa0\x80"),                        // an encoded surrogate
      std::string("\xc0\xaf"),                            // an over-long form
      std::string("\xf4\x90\x80\x80"),                    // past U+10FFFF
      std::string("\xe2\x82"),                            // a cut-off sequence
      std::string("\xc3\xa9 \xf0\x9f\x94\x91 \xe2\x80\xa8"),  // valid UTF-8 stays UTF-8
      std::string("\\udc80 \\u0000"),                     // escapes as plain text
      std::string("# Zertifikat f\xfcr M\xfcller\n-----BEGIN CERTIFICATE-----\n"),
  };
  for (const auto& text : cases) {
    Config c;
    c.User = text;
    c.Tunnels.emplace();
    Tunnel t;
    t.Listen.Certs.emplace();
    // The doubled text puts its own end next to its start. A cut-off sequence such as e2 82 is
    // then followed by another lead byte rather than by the end of the string.
    t.Listen.Certs->push_back(CertKeyPair{"/tmp/d\xe9j\xe0/a.crt", "k", text, text + text, text});
    t.Connect.CADatas.emplace();
    t.Connect.CADatas->push_back(CertItem{text, text});
    c.Tunnels->push_back(t);
    std::string json = EncodeJson(c, 1);
    // Only ASCII and valid UTF-8 in the file.
    for (size_t i = 0; i < json.size(); ++i) ASSERT_NE(json[i], '\0');
    Config back;
    // Raw bytes are written as lone surrogate escapes, which are read back only with kHandOff.
    ASSERT_EQ(DecodeJson(json, back, JsonSource::kHandOff), std::nullopt) << json;
    EXPECT_EQ(back.User, text);
    const auto& pair = (*back.Tunnels)[0].Listen.Certs->at(0);
    EXPECT_EQ(pair.CertFile, "/tmp/d\xe9j\xe0/a.crt");
    EXPECT_EQ(pair.CertPem, text);
    EXPECT_EQ(pair.KeyPem, text + text);
    EXPECT_EQ(pair.Passphrase, text);
    EXPECT_EQ((*back.Tunnels)[0].Connect.CADatas->at(0).CertPem, text);
    // Written again, the same file.
    EXPECT_EQ(EncodeJson(back, 1), json);
  }
  Config latin;
  latin.User = "\xe9\xc3\xa9";
  EXPECT_TRUE(EncodeJson(latin, 0).starts_with("{\"user\":\"\\udce9\xc3\xa9\",\"group\":\"\","));
}

// The raw-byte form belongs to the hand-off file: in a person's file the
// escape is refused as before, and a surrogate pair is a character.
TEST(Model, RawByteEscapesOnlyInTheHandOffFile) {
  struct Case {
    const char* json;
    JsonSource source;
    const char* user;  // nullptr: an error
  };
  const Case cases[] = {
      {R"({"user": "\udc80"})", JsonSource::kPerson, nullptr},
      {R"({"user": "\udc80"})", JsonSource::kHandOff, "\x80"},
      {R"({"user": "\uDCFF\u00e9"})", JsonSource::kHandOff, "\xff\xc3\xa9"},
      {R"({"user": "\ud800\udc80"})", JsonSource::kPerson, "\xf0\x90\x82\x80"},
      {R"({"user": "\ud800\udc80"})", JsonSource::kHandOff, "\xf0\x90\x82\x80"},
      {R"({"user": "\\udc80\\"})", JsonSource::kHandOff, "\\udc80\\"},
      {R"({"user": "\udc7f"})", JsonSource::kHandOff, nullptr},
      {R"({"user": "\u0000\u0080"})", JsonSource::kHandOff, "\0\xc2\x80"},
  };
  for (const auto& k : cases) {
    Config c;
    Status err = DecodeJson(k.json, c, k.source);
    if (k.user == nullptr) {
      EXPECT_TRUE(err) << k.json;
    } else {
      ASSERT_EQ(err, std::nullopt) << k.json;
      // strlen() would give 0 for a text that begins with NUL, so its length is fixed at 3.
      // Another case starting with NUL must be three bytes long too, or this expression has to
      // change.
      EXPECT_EQ(c.User, std::string(k.user, k.user[0] == '\0' ? 3 : std::strlen(k.user))) << k.json;
    }
  }
  Config c;
  // Leaving out the source gives the strict reading of a person's file. Column 16 is the last
  // digit of the escape, the point where the surrogate turns out to have no partner before it.
  EXPECT_EQ(DecodeJson(R"({"user": "\udc80"})", c)->text,
            "json: parse error at line 1, column 16: syntax error while parsing value - invalid string: "
            "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF; last read: '\"\\udc80'");
}

}  // namespace
}  // namespace ferrowire::config
