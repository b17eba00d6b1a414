// Small byte-string helpers shared by every module.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowire {

// Removes Unicode white space from both ends (ASCII white space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// Removes every leading and trailing byte found in `cut`.
std::string_view Trim(std::string_view s, std::string_view cut);
std::string_view TrimLeft(std::string_view s, std::string_view cut);
std::string_view TrimRight(std::string_view s, std::string_view cut);

// ASCII lower-casing; other bytes are kept.
std::string ToLowerAscii(std::string_view s);
// Unicode lower-casing of UTF-8 text, one code point at a time by
// SimpleLower; bytes that are not UTF-8 are kept as they are.
std::string ToLowerUnicode(std::string_view s);

// One code point's simple lowercase mapping (UnicodeData.txt) and simple
// case folding (the C and S entries of CaseFolding.txt) in the Unicode
// character database the program was built with; a code point without
// one, and any value past U+10FFFF, maps to itself.
uint32_t SimpleLower(uint32_t cp);
uint32_t SimpleFold(uint32_t cp);

// Splits at every occurrence of `sep`; an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

// Decodes the UTF-8 sequence that starts at s[i] into `cp`; returns its
// length in bytes, or 0 when the bytes there are not valid UTF-8 (over-long
// forms, surrogates and values past U+10FFFF included).
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp);
// Appends code point `cp` encoded as UTF-8.
void AppendUtf8(std::string& out, uint32_t cp);

// Equality under Unicode simple case folding, SimpleFold ("ſ" matches
// "s", the Kelvin sign matches "k", "ß" does not match "ss"); bytes that are not UTF-8 match only themselves.
bool EqualFold(std::string_view a, std::string_view b);

// ASCII case-insensitive equality.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace ferrowire
