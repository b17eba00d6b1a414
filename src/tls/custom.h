// Custom TLS settings: the "custom" text of a tunnel side, parsed into a
// plain settings record that the TLS layer later applies to OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ferrowire::tls {

// Only the settings a custom text can name. Zero / empty means "the TLS
// library's default" until an item of the text sets it.
struct TlsSettings {
  uint16_t minVersion = 0;                 // 0x0300 SSL 3.0 ... 0x0304 TLS 1.3
  uint16_t maxVersion = 0;
  std::vector<uint16_t> cipherSuites{};    // IANA ids, TLS 1.2 and below, in order
  std::vector<uint16_t> curvePreferences{}; // IANA named-group ids, in order
  std::vector<std::string> nextProtos{};   // ALPN names, in order
  bool nextProtosSet = false;              // a "nextProtos" item was given
  bool sessionTicketsDisabled = false;
  bool dynamicRecordSizingDisabled = false;
};

// Parses `text` ("key: value; key: v1, v2") into `settings`. Returns the
// first error; items before it stay applied.
Status applyCustom(std::string_view text, TlsSettings& settings);

// The settings of a whole custom text, or its first error.
Result<TlsSettings> ParseCustom(std::string_view text);

struct CipherSuite {
  std::string_view name;  // lower case, as written in "cipherSuites"
  uint16_t id;            // IANA TLS cipher suite id
};

// The suites a custom text may name, in a fixed order.
inline constexpr std::array<CipherSuite, 22> cipherSuiteTable{{
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000A},
    {"rsa-aes_128_cbc_sha", 0x002F},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003C},
    {"rsa-aes_128_gcm_sha256", 0x009C},
    {"rsa-aes_256_gcm_sha384", 0x009D},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
    {"ecdhe_rsa-rc4_128_sha", 0xC011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
}};

// The id of a lower-case suite name of cipherSuiteTable.
std::optional<uint16_t> CipherSuiteId(std::string_view name);

// OpenSSL's name of a suite id of cipherSuiteTable (for SSL_CTX_set_cipher_list),
// or null for an unknown id. OpenSSL 3 offers no RC4 suites (0x0005,
// 0xC007, 0xC011), and the 3DES suites (0x000A, 0xC012) only in builds with
// weak ciphers, at security level 0 (Debian's build has none): their names
// are given, but a cipher list made of them alone selects nothing, which
// SSL_CTX_set_cipher_list reports as an error. SSL 3.0 is not built either.
const char* OpenSslCipherName(uint16_t id);

// OpenSSL's name of a named-group id (23, 24, 25, 29; for
// SSL_CTX_set1_groups_list), or null for any other id.
const char* OpenSslGroupName(uint16_t id);

}  // namespace ferrowire::tls
