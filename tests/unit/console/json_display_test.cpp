#include "console/json_display.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrowire::console {
namespace {

const char* kDocument =
    "{\n"
    "    \"user\": \"nobody\",\n"
    "    \"tunnels\": [\n"
    "        {\n"
    "            \"port\": 443,\n"
    "            \"tls\": true,\n"
    "            \"certs\": [],\n"
    "            \"ca\": [\n"
    "                \"ca1.pem\",\n"
    "                \"ca2.pem\"\n"
    "            ],\n"
    "            \"custom\": null\n"
    "        }\n"
    "    ]\n"
    "}";

TEST(JsonDisplay, SmallDocumentPlainAndColour) {
  EXPECT_EQ(PlainJSON(kDocument, 120), std::string(kDocument) + "\n");
  const char* colour =
      "\033[35;1m{\033[0m\n"
      "\033[34m    \"user\"\033[31;1m: \033[0m\033[38;5;33m\"nobody\"\033[0m\033[31;1m,\033[0m\n"
      "\033[34m    \"tunnels\"\033[31;1m: \033[0m\033[35;1m[\033[0m\n"
      "\033[35;1m        {\033[0m\033[31;1m\033[0m\n"
      "\033[34m            \"port\"\033[31;1m: \033[0m\033[38;5;205m443\033[0m\033[31;1m,\033[0m\n"
      "\033[34m            \"tls\"\033[31;1m: \033[0m\033[32mtrue\033[0m\033[31;1m,\033[0m\n"
      "\033[34m            \"certs\"\033[31;1m: \033[0m\033[35;1m[]\033[0m\033[31;1m,\033[0m\n"
      "\033[34m            \"ca\"\033[31;1m: \033[0m\033[35;1m[\033[0m\n"
      "\033[38;5;33m                \"ca1.pem\"\033[0m\033[31;1m,\033[0m\n"
      "\033[38;5;33m                \"ca2.pem\"\033[0m\033[31;1m\033[0m\n"
      "\033[35;1m            ]\033[31;1m,\033[0m\n"
      "\033[34m            \"custom\"\033[31;1m: \033[0m\033[38;5;209mnull\033[0m\033[31;1m\033[0m\n"
      "\033[35;1m        }\033[0m\n"
      "\033[35;1m    ]\033[0m\n"
      "\033[35;1m}\033[0m\n"
      "\n";
  EXPECT_EQ(ColorJSON(kDocument, "", 120), colour);
}

TEST(JsonDisplay, WrapsLongStringsAtTheWidth) {
  const char* line = "    \"custom\": \"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ\",";
  EXPECT_EQ(PlainJSON(line, 40),
            "    \"custom\": \"abcdefghijklmnopqrstuvw \n               xyz0123456789ABCDEFGHIJ \n"
            "               \",\n");
  EXPECT_EQ(ColorJSON(line, "", 40),
            "\033[34m    \"custom\"\033[31;1m: \033[0m\033[38;5;33m\"abcdefghijklmnopqrstuvw \n"
            "               xyz0123456789ABCDEFGHIJ \n               \"\033[0m\033[31;1m,\033[0m\n\n");
  // Width 0 never wraps.
  EXPECT_EQ(PlainJSON(line, 0), std::string(line) + "\n");
}

TEST(JsonDisplay, EscapedLineFeedsAndMarkup) {
  const char* lines = "    \"custom\": \"line one\\nline two\\nline three\",";
  EXPECT_EQ(PlainJSON(lines, 120),
            "    \"custom\": \"line one\n               line two\n               line three\",\n");
  EXPECT_EQ(ColorJSON(lines, "", 120),
            "\033[34m    \"custom\"\033[31;1m: \033[0m\033[38;5;33m\"line one\033[0m\n"
            "\033[38;5;33m               line two\033[0m\n"
            "\033[38;5;33m               line three\"\033[0m\033[31;1m,\033[0m\n\n");

  const char* markup = "    \"server-name\": \"a\\u0026b\\u003cc\\u003ed\"";
  EXPECT_EQ(PlainJSON(markup, 120), "    \"server-name\": \"a&b<c>d\"\n");
  EXPECT_EQ(ColorJSON(markup, "", 120),
            "\033[34m    \"server-name\"\033[31;1m: \033[0m\033[38;5;33m\"a&b<c>d\"\033[0m\033[31;1m\033[0m\n\n");

  // An escaped line feed at the end leaves the closing quote on a line of its own.
  EXPECT_EQ(PlainJSON("    \"k\": \"a\\n\"", 120), "    \"k\": \"a\n          \"\n");
}

TEST(JsonDisplay, LineKindsInsideAndOutsideArrays) {
  struct Case {
    const char* text;
    const char* colour;  // without the final extra line feed
  };
  const Case cases[] = {
      // a comment outside an array, untrimmed; inside one, an element value
      {"  # note", "\033[37m  # note\033[0m\n"},
      {"\"a\": [\n  # note", "\033[34m\"a\"\033[31;1m: \033[0m\033[35;1m[\033[0m\n"
                             "\033[38;5;205m  # note\033[0m\033[31;1m\033[0m\n"},
      // indented booleans and null inside an array are other values
      {"\"a\": [\n    true,\n    null", "\033[34m\"a\"\033[31;1m: \033[0m\033[35;1m[\033[0m\n"
                                         "\033[38;5;205m    true\033[0m\033[31;1m,\033[0m\n"
                                         "\033[38;5;205m    null\033[0m\033[31;1m\033[0m\n"},
      // a lone "[" inside an array ends it and is an other value
      {"\"a\": [\n  [", "\033[34m\"a\"\033[31;1m: \033[0m\033[35;1m[\033[0m\n"
                        "\033[38;5;205m  [\033[0m\033[31;1m\033[0m\n"},
      // "[1]" after a key is a value, "{}" a bracket value
      {"\"a\": [1],\n\"b\": {}", "\033[34m\"a\"\033[31;1m: \033[0m\033[38;5;205m[1]\033[0m\033[31;1m,\033[0m\n"
                                 "\033[34m\"b\"\033[31;1m: \033[0m\033[35;1m{}\033[0m\033[31;1m\033[0m\n"},
      // a bare boolean, a closing line, a line cut at ": " inside a string
      {"false", "\033[32mfalse\033[0m\033[31;1m\033[0m\n"},
      {"  },", "\033[35;1m  }\033[31;1m,\033[0m\n"},
      {"\"x: y\"", "\033[34m\"x\033[31;1m: \033[0m\033[38;5;205my\"\033[0m\033[31;1m\033[0m\n"},
      // an empty text is one empty bare line
      {"", "\033[38;5;205m\033[0m\033[31;1m\033[0m\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColorJSON(c.text, "", 0), std::string(c.colour) + "\n") << c.text;
  }
  EXPECT_EQ(PlainJSON("{}\n", 120), "{}\n\n");
  EXPECT_EQ(ColorJSON("\"k\": 1", "38;5;1", 0),
            "\033[38;5;1m\"k\"\033[31;1m: \033[0m\033[38;5;205m1\033[0m\033[31;1m\033[0m\n\n");
}

TEST(MultiLines, CutsAtBytes) {
  EXPECT_EQ(multiLines("ab\ncd", 4, 40, ""), "ab\\n \n     cd");
  EXPECT_EQ(multiLines("ab\ncd", 4, 0, ""), "ab\ncd");
  EXPECT_EQ(multiLines("abcdefgh", 2, 8, "|"), "abcd |\n   efg |\n   h");
  // exactly `first` bytes fit on the first line; one more moves to a second
  std::string s104(104, 'x');
  EXPECT_EQ(multiLines(s104, 14, 120, ""), s104);
  EXPECT_EQ(multiLines(s104 + "y", 14, 120, ""), s104 + " \n" + std::string(15, ' ') + "y");
  std::string s132(132, 'z');
  EXPECT_EQ(multiLines(s132, 14, 120, ""), std::string(104, 'z') + " \n" + std::string(15, ' ') + std::string(28, 'z'));
  // an indent too large for the width leaves the text alone
  EXPECT_EQ(multiLines("abcdef", 50, 10, ""), "abcdef");
  EXPECT_EQ(multiLines("abcdef", 0, 3, ""), "abcdef");
}

TEST(DecodeEscapeText, OnlyTheThreeLowerCaseEscapes) {
  EXPECT_EQ(decodeEscapeText("a\\u0026b\\u003cc\\u003ed"), "a&b<c>d");
  EXPECT_EQ(decodeEscapeText("\\u003E\\u0027\\u003"), "\\u003E\\u0027\\u003");
  EXPECT_EQ(decodeEscapeText("\\u0026u003c"), "&u003c");
  EXPECT_EQ(decodeEscapeText("\\\\u0026"), "\\&");
}

}  // namespace
}  // namespace ferrowire::console
