/*
 * Turns a custom TLS text into a settings record and maps cipher and curve ids to OpenSSL names.
 * ParseCustom runs applyCustom on a fresh record; applyCustom splits the text at semicolons and
 * hands each key, in lower case, and its value to applyItem, which stores the converted value or
 * returns the error that ends the parse. The OpenSSL name lookups work separately, on ids alone.
 */
#include "tls/custom.h"

#include "base/strings.h"

namespace ferrowire::tls {
namespace {

struct OpenSslName {
  uint16_t id;
  const char* name;
};

// Holds the same ids as cipherSuiteTable. A suite added there needs a row here too, or
// OpenSslCipherName returns null for an id that CipherSuiteId hands out.
constexpr OpenSslName kOpenSslCiphers[] = {
    {0x0005, "RC4-SHA"},
    {0x000A, "DES-CBC3-SHA"},
    {0x002F, "AES128-SHA"},
    {0x0035, "AES256-SHA"},
    {0x003C, "AES128-SHA256"},
    {0x009C, "AES128-GCM-SHA256"},
    {0x009D, "AES256-GCM-SHA384"},
    {0xC007, "ECDHE-ECDSA-RC4-SHA"},
    {0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {0xC011, "ECDHE-RSA-RC4-SHA"},
    {0xC012, "ECDHE-RSA-DES-CBC3-SHA"},
    {0xC013, "ECDHE-RSA-AES128-SHA"},
    {0xC014, "ECDHE-RSA-AES256-SHA"},
    {0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {0xC027, "ECDHE-RSA-AES128-SHA256"},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
};

struct Curve {
  std::string_view name;  // lower case, as written in "curvePreferences"
  uint16_t id;            // IANA named group
  const char* openssl;
};

constexpr Curve kCurves[] = {
    {"p256", 23, "P-256"},
    {"p384", 24, "P-384"},
    {"p521", 25, "P-521"},
    {"x25519", 29, "X25519"},
};

struct Version {
  std::string_view word;
  uint16_t code;
};

constexpr Version kVersions[] = {
    {"ssl3.0", 0x0300}, {"tls1.0", 0x0301}, {"tls1.1", 0x0302}, {"tls1.2", 0x0303}, {"tls1.3", 0x0304},
};

Error invalid(std::string_view setting, std::string_view value) {
  return Error{"Invalid custom setting: \"" + std::string(setting) + ": " + std::string(value) + "\""};
}

// Case is ignored, but the word must otherwise match in full: "TLS1.2" gives 0x0303, a bare "1.2"
// gives nothing.
std::optional<uint16_t> versionCode(std::string_view value) {
  std::string lower = ToLowerUnicode(value);
  for (const auto& v : kVersions) {
    if (v.word == lower) return v.code;
  }
  return std::nullopt;
}

// Unlike versions and curve names, flags are case-sensitive: "True" is rejected.
std::optional<bool> parseFlag(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

// The value split at every ",", each element trimmed.
std::vector<std::string> listOf(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& e : Split(value, ",")) out.emplace_back(TrimSpace(e));
  return out;
}

Status applyItem(std::string_view key, std::string_view value, TlsSettings& s) {
  if (key == "minversion" || key == "maxversion") {
    auto code = versionCode(value);
    bool min = key == "minversion";
    if (!code) return invalid(min ? "minVersion" : "maxVersion", value);
    (min ? s.minVersion : s.maxVersion) = *code;
  } else if (key == "ciphersuites") {
    // Ids are gathered in a local list first, so an unknown name leaves the earlier setting whole.
    // A repeated item replaces the list rather than adding to it.
    std::vector<uint16_t> ids;
    // The value is lowered before the split because CipherSuiteId compares exactly; an error
    // therefore quotes the lower-case name, while the curve branch quotes it as written.
    for (const auto& name : listOf(ToLowerUnicode(value))) {
      auto id = CipherSuiteId(name);
      if (!id) return invalid("cipherSuites", name);
      ids.push_back(*id);
    }
    s.cipherSuites = std::move(ids);
  } else if (key == "curvepreferences") {
    std::vector<uint16_t> ids;
    for (const auto& name : listOf(value)) {
      std::string lower = ToLowerUnicode(name);
      const Curve* found = nullptr;
      for (const auto& c : kCurves) {
        if (c.name == lower) found = &c;
      }
      if (found == nullptr) return invalid("CurvePreferences", name);
      ids.push_back(found->id);
    }
    s.curvePreferences = std::move(ids);
  } else if (key == "nextprotos") {
    s.nextProtos = listOf(value);
    s.nextProtosSet = true;
  } else if (key == "sessionticketsdisabled") {
    auto flag = parseFlag(value);
    if (!flag) return invalid("SessionTicketsDisabled", value);
    s.sessionTicketsDisabled = *flag;
  } else if (key == "dynamicrecordsizingdisabled") {
    auto flag = parseFlag(value);
    if (!flag) return invalid("DynamicRecordSizingDisabled", value);
    s.dynamicRecordSizingDisabled = *flag;
  } else {
    return Error{"Unknown custom setting: \"" + std::string(key) + "\""};
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint16_t> CipherSuiteId(std::string_view name) {
  for (const auto& suite : cipherSuiteTable) {
    if (suite.name == name) return suite.id;
  }
  return std::nullopt;
}

const char* OpenSslCipherName(uint16_t id) {
  for (const auto& c : kOpenSslCiphers) {
    if (c.id == id) return c.name;
  }
  return nullptr;
}

const char* OpenSslGroupName(uint16_t id) {
  // The curve table serves both directions: "p256" parses to 23, and 23 comes back here as
  // "P-256".
  for (const auto& c : kCurves) {
    if (c.id == id) return c.openssl;
  }
  return nullptr;
}

Status applyCustom(std::string_view text, TlsSettings& settings) {
  for (const auto& item : Split(text, ";")) {
    size_t colon = item.find(':');
    // An item without a colon is skipped without an error, which lets a text end in ";". The first
    // colon splits, so a value may contain further ones.
    if (colon == std::string::npos) continue;
    std::string key = ToLowerUnicode(TrimSpace(std::string_view(item).substr(0, colon)));
    std::string_view value = TrimSpace(std::string_view(item).substr(colon + 1));
    // Items take effect in text order, so the last of two "minVersion" items wins.
    if (Status err = applyItem(key, value, settings)) return err;
  }
  return std::nullopt;
}

Result<TlsSettings> ParseCustom(std::string_view text) {
  TlsSettings settings;
  // On an error the partly filled record is dropped, whereas a direct caller of applyCustom keeps
  // it.
  if (Status err = applyCustom(text, settings)) return Fail(*err);
  return settings;
}

}  // namespace ferrowire::tls
