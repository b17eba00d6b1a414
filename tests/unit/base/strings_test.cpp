#include "base/strings.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace ferrowire {
namespace {

using CaseMap = std::unordered_map<uint32_t, uint32_t>;

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string f;
  while (std::getline(in, f, ';')) out.push_back(f);
  return out;
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The simple lowercase mappings: field 13 of UnicodeData.txt.
CaseMap readLower() {
  CaseMap m;
  std::ifstream in(FERROWIRE_UNICODE_DIR "/UnicodeData.txt");
  std::string line;
  while (std::getline(in, line)) {
    auto f = fields(line);
    if (f.size() > 13 && !f[13].empty()) m[std::stoul(f[0], nullptr, 16)] = std::stoul(f[13], nullptr, 16);
  }
  return m;
}

// The simple case foldings: the C and S lines of CaseFolding.txt.
CaseMap readFold() {
  CaseMap m;
  std::ifstream in(FERROWIRE_UNICODE_DIR "/CaseFolding.txt");
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    auto f = fields(line);
    if (f.size() < 3) continue;
    std::string status = trimmed(f[1]);
    if (status == "C" || status == "S") m[std::stoul(trimmed(f[0]), nullptr, 16)] = std::stoul(trimmed(f[2]), nullptr, 16);
  }
  return m;
}

TEST(LetterCase, EveryCodePointMapsAsTheUnicodeDatabaseSays) {
  const CaseMap lower = readLower(), fold = readFold();
  // Both files read: Unicode 15 has 1,433 lowercase mappings and 1,454
  // simple foldings, and no later version has fewer.
  ASSERT_GT(lower.size(), 1400u) << FERROWIRE_UNICODE_DIR;
  ASSERT_GT(fold.size(), 1400u) << FERROWIRE_UNICODE_DIR;
  int wrong = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    auto l = lower.find(cp), f = fold.find(cp);
    uint32_t wantLower = l == lower.end() ? cp : l->second;
    uint32_t wantFold = f == fold.end() ? cp : f->second;
    if (SimpleLower(cp) != wantLower || SimpleFold(cp) != wantFold) {
      ADD_FAILURE() << std::hex << "U+" << cp << ": lower " << SimpleLower(cp) << " (want " << wantLower
                    << "), fold " << SimpleFold(cp) << " (want " << wantFold << ")";
      if (++wrong == 20) break;
    }
  }
  for (uint32_t past : {0x110000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(SimpleLower(past), past);
    EXPECT_EQ(SimpleFold(past), past);
  }
}

TEST(LetterCase, ToLowerUnicodeMapsEachCodePointAndKeepsOtherBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"MiXeD ascii 09", "mixed ascii 09"},
      {"\u00C0\u00C9\u00CE\u00DE", "\u00E0\u00E9\u00EE\u00FE"},
      // One code point at a time: no final sigma, U+0130 to a plain i.
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},
      {"\u0130I", "ii"},
      {"\u212A\u2126\u1E9E\u01C4\u01C5", "k\u03C9\u00DF\u01C6\u01C6"},
      {"\uFF26\uFF2F\uFF2F", "\uFF46\uFF4F\uFF4F"},
      {"\U00010400\U0001E900", "\U00010428\U0001E922"},
      // Letters without a lowercase form, and ones already lower.
      {"\u00DF\u0131\u01C6\u4E2D", "\u00DF\u0131\u01C6\u4E2D"},
      // Bytes that are not UTF-8 (a lone continuation byte, an over-long
      // form, a surrogate, a cut sequence) stay as they are.
      {"A\x80" "B\xC0\x81" "C\xED\xA0\x80" "D\xE2\x84", "a\x80" "b\xC0\x81" "c\xED\xA0\x80" "d\xE2\x84"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToLowerUnicode(in), want) << in;
}

TEST(LetterCase, EqualFoldUsesSimpleFoldingOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Handshake-Timeout", "handshake-timeout", true},
      {"\u017Ferver", "Server", true},           // long s
      {"\u212Aeep", "keep", true},               // Kelvin sign
      {"\u03C2", "\u03A3", true},                // final sigma
      {"\u1E9E", "\u00DF", true},                // capital sharp s
      {"\u01C4", "\u01C5", true},                // DŽ and Dž
      {"\uFF21", "\uFF41", true},                // full-width A
      {"\U00010400", "\U00010428", true},        // Deseret
      {"\u00DF", "ss", false},                   // full folding only
      {"\u0130", "i", false},                    // Turkic folding only
      {"\u0131", "I", false},
      {"abc", "abcd", false},
      {"", "", true},
      {"a\xFF", "A\xFF", true},                  // not UTF-8: matches itself
      {"a\xFF", "a\xFE", false},
      {"\xE2\x84", "k", false},                  // a cut Kelvin sign
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace ferrowire
