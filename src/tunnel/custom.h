// Custom TLS settings: the "custom" text of a tunnel side, parsed into a
// plain settings record that the TLS layer later applies to OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ferrowire::tunnel {

// Only the settings a custom text can name. Zero / empty means "the TLS
// library's default" until an item of the text sets it.
struct TlsSettings {
  uint16_t minVersion = 0;                 // 0x0300 SSL 3.0 ... 0x0304 TLS 1.3
  uint16_t maxVersion = 0;
  std::vector<uint16_t> cipherSuites;      // IANA ids, TLS 1.2 and below, in order
  std::vector<uint16_t> curvePreferences;  // IANA named-group ids, in order
  std::vector<std::string> nextProtos;     // ALPN names, in order
  bool nextProtosSet = false;              // a "nextProtos" item was given
  bool sessionTicketsDisabled = false;
  bool dynamicRecordSizingDisabled = false;
};

// Parses `text` ("key: value; key: v1, v2") into `settings`. Returns the
// first error; items before it stay applied.
Status applyCustom(std::string_view text, TlsSettings& settings);

}  // namespace ferrowire::tunnel
