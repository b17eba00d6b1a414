#include "config/pem.h"

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <unordered_map>

#include "base/strings.h"

namespace ferrowire::config {
namespace {

constexpr std::string_view kBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// One line without its line feed and trailing blanks, tabs and CRs; `rest`
// starts after the line feed (or is empty at the end of the text).
std::string_view getLine(std::string_view data, std::string_view& rest) {
  size_t i = data.find('\n');
  if (i == std::string_view::npos) {
    rest = data.substr(data.size());
    return TrimRight(data, " \t\r");
  }
  rest = data.substr(i + 1);
  return TrimRight(data.substr(0, i), " \t\r");
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded base64; line feeds, CRs, blanks and tabs are ignored.
std::optional<std::string> decodeBase64(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (char c : in) {
    if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
    // Stop at the first character that cannot belong (a later BEGIN line,
    // say) instead of copying the rest of the text first.
    if (c != '=' && base64Value(c) < 0) {
      OPENSSL_cleanse(s.data(), s.size());
      return std::nullopt;
    }
    s += c;
  }
  if (s.size() % 4 != 0) {
    OPENSSL_cleanse(s.data(), s.size());
    return std::nullopt;
  }
  std::string out;
  out.reserve(s.size() / 4 * 3);
  bool ok = true;
  for (size_t i = 0; ok && i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && last && k >= 2) {
        ++pad;
        v[k] = 0;
      } else if (pad > 0 || (v[k] = base64Value(c)) < 0) {
        ok = false;
      }
    }
    if (!ok) break;
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  OPENSSL_cleanse(s.data(), s.size());
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

void encodeBase64(std::string_view in, std::string& out) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t col = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    size_t left = in.size() - i;
    if (left > 1) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (left > 2) n |= static_cast<uint8_t>(in[i + 2]);
    char quad[4] = {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63],
                    left > 1 ? kAlphabet[(n >> 6) & 63] : '=', left > 2 ? kAlphabet[n & 63] : '='};
    for (char c : quad) {
      out += c;
      if (++col == 64) {
        out += '\n';
        col = 0;
      }
    }
  }
  if (col > 0) out += '\n';
}

// The header lines of a block, each "name: value": a repeated name keeps
// its first place and takes the last value.
void setHeaders(std::vector<PemHeader>& headers, std::string_view lines) {
  std::unordered_map<std::string_view, size_t> index;
  while (!lines.empty()) {
    std::string_view line = getLine(lines, lines);
    size_t colon = line.find(':');
    std::string_view name = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    auto [at, added] = index.try_emplace(name, headers.size());
    if (added) {
      headers.push_back({std::string(name), std::string(value)});
    } else {
      headers[at->second].value = value;
    }
  }
}

}  // namespace

const std::string* PemBlock::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* restOut) {
  if (restOut != nullptr) *restOut = text;
  std::string_view rest = text;
  // A BEGIN line that fails sends the search on after it, so the same text
  // may be looked at by many BEGIN lines. What one of them learnt stays
  // valid for the next one, which keeps the scan linear in the text's size:
  // the last run of header lines, the next END line, the last body that did
  // not decode.
  const char* runFrom = nullptr;
  const char* runEnd = nullptr;
  const char* nextEnd = nullptr;
  const char* badFrom = nullptr;
  size_t badSize = 0;
  for (;;) {
    // A BEGIN line starts the text or follows a line feed.
    if (StartsWith(rest, kBegin.substr(1))) {
      rest.remove_prefix(kBegin.size() - 1);
    } else if (size_t at = rest.find(kBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kBegin.size());
    } else {
      return std::nullopt;
    }
    // From here every `continue` resumes the search after this BEGIN line.
    std::string_view typeLine = getLine(rest, rest);
    if (!EndsWith(typeLine, kDashes)) continue;
    typeLine.remove_suffix(kDashes.size());

    // Header lines (those with a colon) up to the first other line. A start
    // inside the last run ends where that run ended.
    std::string_view body = rest;
    if (runFrom == nullptr || body.data() < runFrom || body.data() >= runEnd) {
      runFrom = body.data();
      for (;;) {
        // Headers that run to the end of the text: no block can follow.
        if (body.empty()) return std::nullopt;
        std::string_view next;
        std::string_view line = getLine(body, next);
        if (line.find(':') == std::string_view::npos) break;
        body = next;
      }
      runEnd = body.data();
    } else {
      body = rest.substr(static_cast<size_t>(runEnd - rest.data()));
    }
    std::string_view headerText(rest.data(), static_cast<size_t>(body.data() - rest.data()));

    size_t endIndex;
    size_t trailerIndex;
    if (headerText.empty() && StartsWith(body, kEnd.substr(1))) {
      endIndex = 0;
      trailerIndex = kEnd.size() - 1;
    } else {
      if (nextEnd == nullptr || nextEnd < body.data()) {
        size_t at = body.find(kEnd);
        // No END line in the rest of the text: no later BEGIN line can
        // find one either.
        if (at == std::string_view::npos) return std::nullopt;
        nextEnd = body.data() + at;
      }
      endIndex = static_cast<size_t>(nextEnd - body.data());
      trailerIndex = endIndex + kEnd.size();
    }
    // The END line repeats the type, closes with dashes and ends there.
    std::string_view trailer = body.substr(trailerIndex);
    size_t trailerLen = typeLine.size() + kDashes.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view afterTrailer = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (!StartsWith(trailer, typeLine) || !EndsWith(trailer, kDashes)) continue;
    std::string_view ignored;
    if (!getLine(afterTrailer, ignored).empty()) continue;

    if (body.data() == badFrom && endIndex == badSize) continue;
    auto bytes = decodeBase64(body.substr(0, endIndex));
    if (!bytes) {
      badFrom = body.data();
      badSize = endIndex;
      continue;
    }

    PemBlock block;
    block.type = std::string(typeLine);
    block.bytes = std::move(*bytes);
    setHeaders(block.headers, headerText);
    std::string_view after;
    getLine(body.substr(endIndex + kEnd.size() - 1), after);
    if (restOut != nullptr) *restOut = after;
    return block;
  }
}

std::vector<PemBlock> DecodeAllPem(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::string_view rest = text;
  while (auto block = DecodePem(rest, &rest)) blocks.push_back(std::move(*block));
  return blocks;
}

std::string EncodePem(const PemBlock& block) {
  std::string out = "-----BEGIN " + block.type + "-----\n";
  if (!block.headers.empty()) {
    if (const std::string* proc = block.Header("Proc-Type")) out += "Proc-Type: " + *proc + "\n";
    for (const auto& h : block.headers) {
      if (h.name != "Proc-Type") out += h.name + ": " + h.value + "\n";
    }
    out += "\n";
  }
  encodeBase64(block.bytes, out);
  out += "-----END " + block.type + "-----\n";
  return out;
}

void WipePem(PemBlock& block) {
  OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
  block.bytes.clear();
}

}  // namespace ferrowire::config
