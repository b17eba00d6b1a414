/*
 * Text helpers that read their input as raw bytes, as ASCII or as UTF-8. The Unicode ones step
 * through the text with DecodeUtf8, whose zero length marks a malformed sequence; each caller then
 * chooses its own fallback, such as ending a trim or handling one byte by itself. Case mapping
 * looks code points up in the included run tables. The trimming functions return views into the
 * caller's storage, valid only as long as that text lives.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstdint>
#include <span>

namespace ferrowire {
namespace {

// Code points first, first + step, ..., first + step * (count - 1) map to
// themselves plus `offset`.
struct CaseRun {
  uint32_t first;
  uint16_t count;
  uint8_t step;
  int32_t offset;
};

// kLowerRuns and kFoldRuns, written at build time by
// scripts/gen_case_tables.py from the Unicode character database.
#include "base/case_tables.inc"

// Needs runs sorted by `first`, with a non-zero step: the search picks the last run starting at or
// below `cp`. For first 0x100, count 3, step 2, it shifts 0x100, 0x102 and 0x104; 0x103 fails the
// remainder test and 0x106 the count test, so both come back unchanged.
uint32_t mapByRuns(std::span<const CaseRun> runs, uint32_t cp) {
  auto after = std::upper_bound(runs.begin(), runs.end(), cp,
                                [](uint32_t c, const CaseRun& r) { return c < r.first; });
  if (after == runs.begin()) return cp;
  const CaseRun& r = *(after - 1);
  uint32_t k = cp - r.first;
  if (k % r.step != 0 || k / r.step >= r.count) return cp;
  return static_cast<uint32_t>(static_cast<int64_t>(cp) + r.offset);
}

// Length of the last UTF-8 sequence ending at s[end-1] (0 when invalid).
size_t lastRune(std::string_view s, size_t end, uint32_t& cp) {
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    unsigned char c = static_cast<unsigned char>(s[end - n]);
    if ((c & 0xC0) != 0x80) {
      // The decoded length must reach exactly to `end`: in "A" followed by a stray 0x80, the lead
      // 'A' decodes to 1 byte, not 2, so the tail is invalid.
      return DecodeUtf8(s, end - n, cp) == n ? n : 0;
    }
  }
  return 0;
}

bool isUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

// `i` must be below s.size(). `cp` may hold a partial value after a 0 return, so test the length
// first.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // 0xC0 and 0xC1 could only start over-long forms, and 0xF5 upwards only values past U+10FFFF, so
  // none of them is a lead byte.
  size_t n = (c >= 0xF0 && c < 0xF5) ? 4 : (c >= 0xE0 && c < 0xF0) ? 3 : (c >= 0xC2 && c < 0xE0) ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The shift leaves the lead byte's payload bits: for C3 A9, n is 2, the mask 0x1F gives 3, and
  // the loop makes (3 << 6) | 0x29 = 0xE9.
  cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Over-long forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
  return n;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    // A malformed byte ends the trim just as a visible character does.
    if (n == 0 || !isUnicodeSpace(cp)) break;
    i += n;
  }
  s.remove_prefix(i);
  return TrimRightSpace(s);
}

std::string_view TrimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    uint32_t cp = 0;
    size_t n = lastRune(s, end, cp);
    if (n == 0 || !isUnicodeSpace(cp)) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view TrimLeft(std::string_view s, std::string_view cut) {
  // An empty `cut` removes nothing; a text made up wholly of `cut` bytes gives an empty view.
  size_t i = s.find_first_not_of(cut);
  return i == std::string_view::npos ? std::string_view{} : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cut) {
  size_t i = s.find_last_not_of(cut);
  return i == std::string_view::npos ? std::string_view{} : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view cut) {
  return TrimRight(TrimLeft(s, cut), cut);
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

uint32_t SimpleLower(uint32_t cp) { return mapByRuns(kLowerRuns, cp); }

uint32_t SimpleFold(uint32_t cp) { return mapByRuns(kFoldRuns, cp); }

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  // Only a first guess, since a lowercase form can take more bytes: U+023A has two, its lowercase
  // U+2C65 three.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) {
      out += s[i++];
      continue;
    }
    AppendUtf8(out, SimpleLower(cp));
    i += n;
  }
  return out;
}

// `sep` must not be empty, as the scan advances by its length. "a,,b" split at "," gives "a", ""
// and "b".
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  parts.emplace_back(s.substr(start));
  return parts;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool EndsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// Sizes are not compared up front, because equal texts can differ in length: the Kelvin sign takes
// three bytes, "k" one.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, k = 0;
  while (i < a.size() && k < b.size()) {
    uint32_t x = 0, y = 0;
    size_t n = DecodeUtf8(a, i, x);
    size_t m = DecodeUtf8(b, k, y);
    if (n == 0 || m == 0) {
      // Bytes that are not UTF-8 match only themselves.
      if (n != m || a[i] != b[k]) return false;
      ++i;
      ++k;
      continue;
    }
    if (x != y && SimpleFold(x) != SimpleFold(y)) {
      return false;
    }
    i += n;
    k += m;
  }
  return i == a.size() && k == b.size();
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // ASCII folding never changes the length, so unequal sizes settle it.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace ferrowire
