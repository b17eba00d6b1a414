// PEM text blocks (RFC 7468 text with optional RFC 1421 headers), decoded
// and encoded by our own rules: text outside blocks is skipped, and a block
// that does not parse is skipped with decoding going on after its BEGIN line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrowire::config {

struct PemHeader {
  std::string name;
  std::string value;
};

struct PemBlock {
  std::string type;                // the words after "BEGIN "
  std::vector<PemHeader> headers;  // in text order; a repeated name keeps its first place, last value
  std::string bytes;               // the decoded base64 body

  // The value of header `name` (exact match), or null.
  const std::string* Header(std::string_view name) const;
};

// Decodes the first block that parses in `text`. On success `*rest` (when
// given) is the text after the block's END line; without a block it is
// `text` and the result is empty.
std::optional<PemBlock> DecodePem(std::string_view text, std::string_view* rest = nullptr);

// Every block that parses, in order.
std::vector<PemBlock> DecodeAllPem(std::string_view text);

// BEGIN line, headers ("Proc-Type" first, then the others in order) and a
// blank line when there are headers, base64 in lines of 64, END line.
std::string EncodePem(const PemBlock& block);

// Overwrites the block's bytes (key material) before they are freed.
void WipePem(PemBlock& block);

}  // namespace ferrowire::config
