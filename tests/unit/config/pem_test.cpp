#include "config/pem.h"

#include <gtest/gtest.h>

namespace ferrowire::config {
namespace {

std::vector<std::string> typesOf(std::string_view text) {
  std::vector<std::string> types;
  for (const auto& b : DecodeAllPem(text)) types.push_back(b.type + "=" + b.bytes);
  return types;
}

TEST(PemTest, DecodesBlocksAndSkipsWhatDoesNotParse) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> blocks;  // type=bytes
  };
  const Case cases[] = {
      {"plain", "-----BEGIN A-----\nYWJj\n-----END A-----\n", {"A=abc"}},
      {"text around and between",
       "# comment\n-----BEGIN A-----\nYWJj\n-----END A-----\nmore text\n-----BEGIN B C-----\nZGVm\n-----END B C-----\ntail",
       {"A=abc", "B C=def"}},
      {"CRLF lines and trailing blanks",
       "-----BEGIN A-----\r\nYW\r\nJj \r\n-----END A-----  \r\n", {"A=abc"}},
      {"no line feed at the end", "-----BEGIN A-----\nYWJj\n-----END A-----", {"A=abc"}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", {"A="}},
      {"bad base64 skipped, decoding goes on",
       "-----BEGIN A-----\nY!Jj\n-----END A-----\n-----BEGIN B-----\nZGVm\n-----END B-----\n", {"B=def"}},
      {"unpadded base64 skipped", "-----BEGIN A-----\nYWJjZ\n-----END A-----\n", {}},
      {"END of another type: resume after the BEGIN line",
       "-----BEGIN A-----\nYWJj\n-----BEGIN B-----\nZGVm\n-----END B-----\n", {"B=def"}},
      {"text after the END line on the same line", "-----BEGIN A-----\nYWJj\n-----END A----- x\n", {}},
      {"BEGIN not at a line start", "x-----BEGIN A-----\nYWJj\n-----END A-----\n", {}},
      {"missing END", "-----BEGIN A-----\nYWJj\n", {}},
      {"BEGIN line without closing dashes", "-----BEGIN A\nYWJj\n-----END A-----\n", {}},
      // BEGIN lines that are also header lines of an earlier BEGIN line.
      {"a BEGIN line among another's headers",
       "-----BEGIN X:-----\n-----BEGIN :-----\nk: v\n\nYWJj\n-----END :-----\n", {":=abc"}},
      {"a body two BEGIN lines share does not decode",
       "-----BEGIN X:-----\n-----BEGIN X:-----\nk: v\n\nYWJ\n-----END X:-----\n-----BEGIN B-----\nZGVm\n-----END B-----\n",
       {"B=def"}},
      {"many BEGIN lines and no END", "-----BEGIN A-----\n-----BEGIN B-----\nYWJj\n-----BEGIN C-----\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(typesOf(c.text), c.blocks);
  }
}

TEST(PemTest, HeadersAndRest) {
  std::string text =
      "-----BEGIN RSA PRIVATE KEY-----\n"
      "Proc-Type: 4,ENCRYPTED\n"
      "DEK-Info:  AES-128-CBC,00FF \n"
      "\n"
      "YWJj\n"
      "-----END RSA PRIVATE KEY-----\n"
      "after";
  std::string_view rest;
  auto block = DecodePem(text, &rest);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "RSA PRIVATE KEY");
  ASSERT_EQ(block->headers.size(), 2u);
  EXPECT_EQ(block->headers[0].name, "Proc-Type");
  ASSERT_NE(block->Header("DEK-Info"), nullptr);
  EXPECT_EQ(*block->Header("DEK-Info"), "AES-128-CBC,00FF");
  EXPECT_EQ(block->Header("dek-info"), nullptr);
  EXPECT_EQ(block->bytes, "abc");
  EXPECT_EQ(rest, "after");

  std::string_view none;
  EXPECT_FALSE(DecodePem("nothing", &none).has_value());
  EXPECT_EQ(none, "nothing");
}

TEST(PemTest, EncodeRoundTrips) {
  PemBlock block{"EC PRIVATE KEY", {{"Comment", "x"}, {"Proc-Type", "4,ENCRYPTED"}}, std::string(100, '\xAB')};
  std::string text = EncodePem(block);
  const std::string head = "-----BEGIN EC PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nComment: x\n\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_TRUE(text.ends_with("\n-----END EC PRIVATE KEY-----\n"));
  // 100 bytes: 136 base64 characters, in lines of 64, 64 and 8.
  EXPECT_EQ(text.substr(head.size()).find('\n'), 64u);
  auto back = DecodePem(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->type, block.type);
  EXPECT_EQ(back->bytes, block.bytes);
  EXPECT_EQ(back->headers.size(), 2u);
}

}  // namespace
}  // namespace ferrowire::config
